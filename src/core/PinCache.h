// The PIN cache: user PINs of tokens kept under the tokens' serial numbers in
// the file "pcache" of the plug-in's folder, shared by all browser processes
// of the user. Every call is a whole-file read-modify-write under a lock.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

// What the devices see of the cache.
class PinCacheBase : private boost::noncopyable {
 public:
  virtual ~PinCacheBase() = default;

  // Stores the PIN under the serial number, replacing an earlier one.
  virtual void save(const std::string& serial, const std::string& pin) = 0;
  // The PIN stored under the serial number, if any.
  virtual boost::optional<std::string> load(const std::string& serial) = 0;
  // Drops the entry; true when there was one.
  virtual bool remove(const std::string& serial) = 0;
};

// Inter-process lock: an exclusive lock on a private file, which the kernel
// releases when the holder dies, so a crashed process cannot block the rest.
class NamedMutex : private boost::noncopyable {
 public:
  // Checks that the lock file at path can be opened, creating it with mode
  // 0600. Throws std::system_error when it cannot, or when the path is not a
  // regular file of this user.
  explicit NamedMutex(const std::string& path);
  ~NamedMutex();

  // Blocks until the lock is held; the file is opened afresh for each hold,
  // so separate objects and forked children exclude each other too. A lock
  // file deleted or replaced while waiting is not taken: the one now at the
  // path is. Throws std::system_error.
  void lock();
  void unlock() noexcept;
  // Whether the lock is held on the file that is at the path now.
  bool held() const;

 private:
  std::string m_path;
  int m_fd = -1;
};

// The file-backed cache.
class PinCache : public PinCacheBase {
 public:
  // folder: the plug-in's folder, without a trailing separator. lockName is
  // accepted for existing callers; the lock is the file "pcache.lock" beside
  // the cache, which guards the file itself whoever opens it. Throws what
  // opening the lock throws; a cache file that cannot be created is left to
  // fail at the first call.
  PinCache(const std::string& folder, const std::string& lockName);

  void save(const std::string& serial, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& serial) override;
  bool remove(const std::string& serial) override;

  // The locked read-modify-write under save and remove: `change` edits the
  // PINs (in the clear) and says whether to write them back, which is the
  // result. It runs again on fresh contents if the lock file was replaced
  // meanwhile.
  bool update(const std::function<bool(std::map<std::string, std::string>&)>& change);

 private:
  std::string m_path;
  NamedMutex m_lock;
};

// The PINs (in the clear) by serial number in the bytes of a cache file; an
// empty file is an empty cache. A file that is not a cache of this program's
// form and size is refused with std::runtime_error, one of another cache
// version with InternalErrorException.
std::map<std::string, std::string> parsePinCacheFile(const std::string& bytes);

// Stand-in when the file-backed cache cannot be built: keeps nothing.
class EmptyPinCache : public PinCacheBase {
 public:
  // Throws CannotSavePinInCacheException.
  void save(const std::string& serial, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& serial) override;
  bool remove(const std::string& serial) override;
};
