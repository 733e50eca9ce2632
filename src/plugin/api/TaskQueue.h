// One worker thread running tasks first in first out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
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
  // desktop's memory. A call is refused only when queued calls already hold data, so a
  // single call of any size is always taken.
  static constexpr std::size_t kBound = std::size_t(1) << 30;

  // Takes n bytes; throws std::runtime_error when they would pass the bound.
  explicit QueuedData(std::size_t n);
  // Gives them back.
  ~QueuedData();
  static std::size_t held();

 private:
  std::size_t m_bytes;
};
