#include "api/TaskQueue.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {
std::atomic<std::size_t> g_queuedBytes{0};

std::string mib(std::size_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}
}  // namespace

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

std::size_t QueuedData::bound() {
  static const std::size_t bound = [] {
    const char* text = std::getenv("KESTRION_QUEUED_DATA_BOUND");
    if (!text || !*text) return kBound;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    return *end || n == 0 || n > kBound ? kBound : static_cast<std::size_t>(n);
  }();
  return bound;
}

std::string QueuedData::refusal(std::size_t n, std::size_t held) {
  const std::size_t limit = bound();
  if (held == 0 || n <= limit - std::min(held, limit)) return std::string();
  return "Queued calls already hold " + mib(held) + " of data; " + mib(n) +
         " more would pass the " + mib(limit) +
         " they may hold at once. Queue it when a call has returned.";
}

QueuedData::QueuedData(std::size_t n) : m_bytes(n) {
  std::size_t held = g_queuedBytes.load();
  do {
    const std::string why = refusal(n, held);
    if (!why.empty()) throw std::runtime_error(why);
  } while (!g_queuedBytes.compare_exchange_weak(held, held + n));
}

QueuedData::~QueuedData() { g_queuedBytes -= m_bytes; }

std::size_t QueuedData::held() { return g_queuedBytes.load(); }
