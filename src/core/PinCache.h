// The PIN cache: user PINs of tokens kept under the tokens' serial numbers in
// the file "pcache" of the plug-in's folder, shared by all browser processes
// of the user. Every call is a whole-file read-modify-write under a lock.
//
// PIN tries: a PIN changed where no mark of the user shows (a token tool,
// another local user on a shared token) costs the user one try in all: the
// first login no page typed that the token refuses is recorded beside the
// user's marks, and no browser or plug-in folder of the user tries that PIN
// again. The limit: each local user keeps marks of their own, so each user
// can spend one try per such change (two users listing at the same instant,
// two tries).
//
// On a full disk the same holds: the record of refusals is made at its full
// size with the mark and rewritten in place, and when it has no room (or
// cannot be written) the refusal moves the mark, also in place, so that no
// PIN known under the old mark is tried anywhere. No login no page typed is
// made while neither can be done (no marks, a mark that cannot be rewritten):
// a full disk costs a saved or kept PIN its use, never a try, nor a PIN
// change the page asked for. In-place
// writes need no room on file systems that overwrite in place (ext4, XFS,
// tmpfs); on a copy-on-write one a write may still fail for want of room.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>

#include "core/PinMarks.h"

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
  // Drops the entry only while it still holds pin, so that a PIN the token
  // refused never takes away one saved since; true when it did.
  virtual bool removeIfHolds(const std::string& serial, const std::string& pin);
  // Whether the token's entry was saved, as it is, under the token's current
  // change mark. An entry saved before a PIN change (by any process, in any
  // folder of the user) or by a version that recorded no mark may hold a PIN
  // from before a change: trying it could only cost the token a try. A cache
  // that keeps no mark with its entries cannot tell: true.
  virtual bool entryCurrent(const std::string& /*serial*/) { return true; }

  // A token's change mark, which every PIN change, unblock, PIN set or
  // format (by any process) gives a new value before the token changes: a
  // PIN known from before the mark's value is another process's old PIN. A
  // cache of one process keeps no mark (always empty).
  virtual std::string changeMark(const std::string& /*serial*/) { return std::string(); }
  // Gives the token's mark a new value, and returns it.
  virtual std::string newChangeMark(const std::string& /*serial*/) { return std::string(); }
  // Gives the mark back an earlier value (a change the token refused).
  virtual void restoreChangeMark(const std::string& /*serial*/, const std::string& /*mark*/) {}

  // Holds the cache against other processes across several calls and the
  // token operations between them, so that no process sees the token's PIN
  // and the cache disagree; calls inside a hold do not wait for it again.
  // A cache of one process needs no hold.
  virtual void lock() {}
  virtual void unlock() noexcept {}
  // Whether the calling thread holds the cache; a cache that needs no hold
  // is always held. Steps that must run inside the hold check it with
  // requireHold, so that one run outside fails at once instead of racing.
  virtual bool heldByThisThread() const { return true; }
  // Throws std::logic_error unless the calling thread holds the cache.
  void requireHold() const;

  // A PIN the token refused as wrong at a login no page typed (a cached
  // start, a kept PIN's re-login, a rebuilt device), noted inside the hold:
  // it is not tried again while the token's change mark stays. This process
  // remembers it in memory whatever else fails (a full disk, no marks), as
  // a keyed hash; a cache with the user's marks also records it beside the
  // token's mark, keyed with the mark, for every other process of the user.
  // Failures to record it are ignored; lack of memory is not.
  void noteRefusedPin(const std::string& serial, const std::string& pin);
  // Whether pin was so refused under the token's current mark, here or by
  // any process of the user (a record that cannot be read holds none).
  bool wasPinRefused(const std::string& serial, const std::string& pin);
  // The token took pin (a page typed it): it is refused no more.
  void notePinTaken(const std::string& serial, const std::string& pin);
  // Inside the hold: whether a refusal could now be noted for every process
  // of the user; no login no page typed is made while it could not. A cache
  // of one process needs no record: true.
  virtual bool canRecordRefusal(const std::string& /*serial*/) { return true; }

 protected:
  // The user's record of refused PINs; a cache without marks keeps none.
  virtual void recordRefusal(const std::string& /*serial*/, const std::string& /*pin*/,
                             const std::string& /*mark*/) {}
  virtual bool refusalRecorded(const std::string& /*serial*/, const std::string& /*pin*/,
                               const std::string& /*mark*/) {
    return false;
  }
  virtual void dropRefusal(const std::string& /*serial*/, const std::string& /*pin*/,
                           const std::string& /*mark*/) {}

 private:
  // The token's change mark, or none when it cannot be read.
  boost::optional<std::string> markIfReadable(const std::string& serial);

  std::mutex m_refusedMutex;
  // This process's refusals by keyed hash of serial and PIN, with the mark
  // each was refused under (none: it could not be read).
  std::map<std::string, boost::optional<std::string>> m_refused;
  std::string m_refusedKey;
};

// Inter-process lock: exclusive locks, which the kernel releases when the
// holder dies, so a crashed process cannot block the rest. The lock that
// counts is on the private folder "pcache.d" in the plug-in's folder, mode
// 0700, which no other user can open and so lock; only this user's own
// processes, for a call or a hold each, make it wait. For earlier versions the
// lock file `name` in the plug-in's folder (mode 0600, this user's own) is
// locked too. The plug-in's folder itself, which any local user can open and
// lock, is never locked nor waited for: the lock file keeps earlier versions
// out without it.
class NamedMutex : private boost::noncopyable {
 public:
  // Checks that the folders and the lock file can be opened, creating the
  // private folder with mode 0700 and the file with mode 0600. Throws
  // std::system_error when they cannot, or when any is not this user's own,
  // the plug-in's folder also when others may write to it and the private
  // folder when others may open it.
  NamedMutex(const std::string& folder, const std::string& name);
  ~NamedMutex();

  // Blocks until the lock is held; the folders and file are opened afresh
  // for each hold, so separate objects and forked children exclude each
  // other too. A lock file deleted or replaced while waiting is not taken:
  // the one now in the folder is. Throws std::system_error, also when a
  // folder is no longer fit, and std::runtime_error when the folder's path
  // no longer names the folder locked.
  void lock();
  void unlock() noexcept;
  // Whether the lock file held is the one in the folder now.
  bool held() const;
  // Keeping the folders' locks, takes the lock file now in the folder.
  void renew();
  // The plug-in's folder, open while held: the cache's files are reached
  // through it, whatever its path names meanwhile.
  int folder() const { return m_dir; }
  // The private folder locked, while held.
  int privateFolder() const { return m_private; }

 private:
  void lockFile();
  void unlockFile() noexcept;

  std::string m_folder;
  std::string m_name;
  int m_private = -1;
  int m_dir = -1;
  int m_fd = -1;
};

// A cache's hold across processes and threads, and its change marks (none
// without PinMarks: every mark empty, as for a cache of one process).
// Failures reach the page as CannotSavePinInCacheException.
class MarkedPinCache : public PinCacheBase {
 public:
  explicit MarkedPinCache(std::unique_ptr<PinMarks> marks) : m_marks(std::move(marks)) {}

  std::string changeMark(const std::string& serial) override;
  std::string newChangeMark(const std::string& serial) override;
  void restoreChangeMark(const std::string& serial, const std::string& mark) override;
  void lock() override;
  void unlock() noexcept override;
  bool heldByThisThread() const override;
  // False without marks, or when neither the record nor the mark can be
  // written in place.
  bool canRecordRefusal(const std::string& serial) override;

 protected:
  // The record, or when it has no room or cannot be written, a new mark.
  void recordRefusal(const std::string& serial, const std::string& pin,
                     const std::string& mark) override;
  bool refusalRecorded(const std::string& serial, const std::string& pin,
                       const std::string& mark) override;
  void dropRefusal(const std::string& serial, const std::string& pin,
                   const std::string& mark) override;
  // Inside the hold: step with the refusal's record for the token's mark.
  template <typename Step>
  auto onRefusal(const std::string& serial, const std::string& pin, const std::string& mark,
                 const Step& step);
  // The cache's own locks, taken before the marks' lock.
  virtual void lockFiles() {}
  virtual void unlockFiles() noexcept {}

 private:
  std::unique_ptr<PinMarks> m_marks;
  std::recursive_mutex m_threads;
  unsigned m_holds = 0;
  // The thread holding the cache; read without the mutex by heldByThisThread.
  std::atomic<std::thread::id> m_holder{};
};

// The file-backed cache. Its failures (the file or its lock cannot be used)
// throw CannotSavePinInCacheException; a file of another cache version,
// InternalErrorException. A damaged file, which no start can parse, holds no
// PIN, and the next write replaces it. The change marks are PinMarks' files,
// outside the plug-in's folder, so the cache file keeps its form. The mark
// each entry was saved under, bound to the entry's PIN, is a file of its own
// in "pcache.d"; a save writes it before the entry, keeping the old entry's
// beside until the new entry is in place, so that a save that fails or a
// crash midway leaves the saved PIN as it was, never an old PIN current.
class PinCache : public MarkedPinCache {
 public:
  // folder: the plug-in's folder, without a trailing separator. The lock is
  // NamedMutex's on "pcache.d" and the file "pcache.lock" beside the cache,
  // which guard the file itself whoever opens it. marksFolder: PinMarks'
  // folder. Throws what opening the lock or the marks throws; a cache file
  // that cannot be created is left to fail at the first call.
  explicit PinCache(const std::string& folder,
                    const std::string& marksFolder = PinMarks::userFolder());

  // Records the token's current change mark with the entry: the caller
  // saves a PIN the token takes under it.
  void save(const std::string& serial, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& serial) override;
  bool remove(const std::string& serial) override;
  bool removeIfHolds(const std::string& serial, const std::string& pin) override;
  bool entryCurrent(const std::string& serial) override;
  // The locked read-modify-write under save and remove: `change` edits the
  // PINs (in the clear) and says whether to write them back, which is the
  // result. It runs again on fresh contents if the lock file was replaced
  // meanwhile. A damaged file is read as an empty cache and always
  // replaced.
  bool update(const std::function<bool(std::map<std::string, std::string>&)>& change);

 protected:
  void lockFiles() override;
  void unlockFiles() noexcept override;

 private:
  // Inside the hold: the records of the marks the token's entry is current
  // under, one a line.
  void writeEntryRecords(const std::string& serial, const std::string& records);
  // Inside the hold: the entry is gone, and so is the mark it was saved under.
  void forgetEntryMark(const std::string& serial);

  NamedMutex m_lock;
};

// The PINs (in the clear) by serial number in the bytes of a cache file; an
// empty file is an empty cache. A file that is not a cache of this program's
// form and size is refused with std::runtime_error (DamagedPinCacheFile when
// no version of the archive could read it), one of another cache version
// with InternalErrorException.
std::map<std::string, std::string> parsePinCacheFile(const std::string& bytes);

class DamagedPinCacheFile : public std::runtime_error {
 public:
  DamagedPinCacheFile() : std::runtime_error("The PIN cache file is damaged") {}
};

// Stand-in when the file-backed cache cannot be built: keeps no PIN, but the
// user's marks when it has them, so that a PIN another process changed is
// never tried.
class EmptyPinCache : public MarkedPinCache {
 public:
  // why: what keeps the file-backed cache off, for the text of the error
  // every save throws.
  explicit EmptyPinCache(std::unique_ptr<PinMarks> marks = nullptr, std::string why = {})
      : MarkedPinCache(std::move(marks)), m_why(std::move(why)) {}
  // Throws CannotSavePinInCacheException, PinCacheOffException with a why.
  void save(const std::string& serial, const std::string& pin) override;
  boost::optional<std::string> load(const std::string& serial) override;
  bool remove(const std::string& serial) override;

 private:
  std::string m_why;
};
