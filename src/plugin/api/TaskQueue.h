// One worker thread running tasks first in first out.
#pragma once

#include <condition_variable>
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
