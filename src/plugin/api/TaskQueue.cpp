#include "api/TaskQueue.h"

TaskQueue::TaskQueue() : m_thread([this] { loop(); }) {}

TaskQueue::~TaskQueue() {
  waitIdle();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_cond.notify_all();
  m_thread.join();
}

void TaskQueue::schedule(const Task& task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(task);
  }
  m_cond.notify_all();
}

void TaskQueue::schedule(Task&& task) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  m_cond.notify_all();
}

void TaskQueue::waitIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cond.wait(lock, [this] { return m_tasks.empty() && !m_running; });
}

void TaskQueue::loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cond.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
    if (m_tasks.empty()) return;
    Task task = std::move(m_tasks.front());
    m_tasks.pop_front();
    m_running = true;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task only lets a failure out when reporting it to the page failed as well;
      // the worker must stay up for the tasks behind it.
    }
    // The task's copies (page callbacks among them) go before the queue counts as idle.
    task.clear();
    lock.lock();
    m_running = false;
    m_cond.notify_all();
  }
}
