// One worker thread running tasks first in first out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

class TaskQueue : private boost::noncopyable {
 public:
  typedef boost::function<void()> Task;

  // Starts the worker; throws std::system_error when it cannot.
  TaskQueue();
  // Waits until every queued task has run, then stops and joins the worker.
  ~TaskQueue();

  // Appends a copy of the task (or the task itself) and returns at once; never runs it
  // inline.
  void schedule(const Task& task);
  void schedule(Task&& task);
  // Blocks until no task is queued or running.
  void waitIdle();

 private:
  void loop();

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<Task> m_tasks;
  bool m_running = false;
  bool m_stop = false;
  std::thread m_thread;
};

// Page data (texts) that queued calls hold until their worker is done with them, counted
// for the whole process. One worker runs an instance's calls one at a time, so data
// queued behind it only waits and takes memory: past the bound the page is told at once,
// rather than the process running out of memory.
class QueuedData : private boost::noncopyable {
 public:
  // Several of the largest texts pages pass (CMS of some hundred MiB), and well within a
  // desktop's memory. As large as the longest text a browser hands a plug-in (1 GiB of
  // UTF-8, kMaxTextBytes in kestrion-browser's text.cpp): one such text alone is always
  // taken, since a call is refused only when queued calls already hold data.
  static constexpr std::size_t kBound = std::size_t(1) << 30;
  // KESTRION_QUEUED_DATA_BOUND may lower it (a count of bytes), never raise it: pages that
  // test the bound reach it with small texts.
  static std::size_t bound();

  // Takes n bytes; throws std::runtime_error when they would pass the bound.
  explicit QueuedData(std::size_t n);
  // Gives them back.
  ~QueuedData();
  static std::size_t held();
  // Why n bytes more would be refused now; empty when they would be taken.
  static std::string refusal(std::size_t n) { return refusal(n, held()); }

 private:
  static std::string refusal(std::size_t n, std::size_t held);

  std::size_t m_bytes;
};
