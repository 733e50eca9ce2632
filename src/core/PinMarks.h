// The user's PIN change marks, shared by the PIN caches of every plug-in
// folder of the user.
#pragma once

#include <string>

#include <boost/noncopyable.hpp>

// The change marks of one user's tokens: a small file per token in a folder
// private to the user, outside every plug-in folder, so that the caches of
// all plug-in folders of the user (those that keep no PIN too) read the same
// marks. The folder is "<home>/.kestrion-pin-marks", home from the user's
// passwd entry (HOME for a user with none); the environment variable
// KESTRION_PIN_MARKS_DIR names another (tests give each their own). It is
// made with mode 0700; a link, a folder of another user or one others may
// open is refused, and the error's text names the folder and what is wrong.
// Its own lock (on the folder) guards the marks; a cache takes it last,
// inside its own.
class PinMarks : private boost::noncopyable {
 public:
  static std::string userFolder();
  // The marks' folder in the home of the user's passwd entry (null: the
  // user has none), else in envHome; std::system_error when neither is an
  // absolute path.
  static std::string folderInHome(const char* passwdHome, const char* envHome);
  // Throws std::system_error when the folder cannot be made or is refused.
  explicit PinMarks(const std::string& folder);
  ~PinMarks();

  // Not reentrant; the folder is opened and checked afresh for each hold.
  void lock();
  void unlock() noexcept;
  // Inside a hold: the token's mark; a token seen for the first time gets
  // one, so that a mark file deleted or emptied never reads as "never
  // changed". Throws std::system_error when it cannot be read or made.
  std::string get(const std::string& serial);
  // Inside a hold: sets the mark; an empty one removes it. A mark file in
  // form is rewritten in place, so that the mark moves on a full disk too;
  // the token's record of refusals is made with it, at its full size.
  void set(const std::string& serial, const std::string& mark);
  // Inside a hold: the keyed records of PINs the token refused at a login no
  // page typed, under its current mark, in a file per token beside the mark.
  // The file is rewritten in place; records under another mark match
  // nothing and their room is free.
  bool hasRefusal(const std::string& serial, const std::string& record);
  // False when the file has no room: every place holds a record under the
  // mark, and none is dropped, as any may still match. Throws
  // std::system_error when it cannot be written.
  bool addRefusal(const std::string& serial, const std::string& record);
  void dropRefusal(const std::string& serial, const std::string& record);
  // Whether a refusal can be had in place now, in the record or by moving
  // the mark, with no room on the disk.
  bool canRecordRefusal(const std::string& serial);
  // get and set outside a hold throw std::logic_error.

 private:
  void requireHold() const;

  std::string m_folder;
  int m_fd = -1;
};
