#pragma once

// A browser host whose main thread is the test's thread and whose event loop is run by
// hand, and page objects that live in memory.
#include <deque>
#include <mutex>

#include <boost/make_shared.hpp>

#include "FB/FB.h"

class FakeHost : public FB::BrowserHost {
public:
    // Runs what was posted so far; returns how many ran.
    int runPosted() {
        int n = 0;
        for (;;) {
            boost::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_posted.empty()) return n;
                task = m_posted.front();
                m_posted.pop_front();
            }
            task();
            ++n;
        }
    }
    size_t pending() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_posted.size();
    }

protected:
    void postToMainThread(const boost::function<void()>& task) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posted.push_back(task);
    }

private:
    std::mutex m_mutex;
    std::deque<boost::function<void()>> m_posted;
};

class FakeObject : public FB::JSObject {
public:
    FakeObject(const FB::BrowserHostPtr& host, FB::VariantMap props) : FB::JSObject(host), m_props(std::move(props)) {}
    FakeObject(const FB::BrowserHostPtr& host, FB::VariantList elements)
        : FB::JSObject(host), m_elements(std::move(elements)), m_isArray(true) {}

    std::vector<FB::VariantList> calls;

protected:
    void readObjectValues(FB::VariantMap& out) override {
        if (m_isArray)
            for (size_t i = 0; i < m_elements.size(); ++i) out[std::to_string(i)] = m_elements[i];
        else
            out = m_props;
    }
    bool readArrayValues(FB::VariantList& out) override {
        if (!m_isArray) return false;
        out = m_elements;
        return true;
    }
    void invokeNow(const std::string&, FB::VariantList args) override { calls.push_back(std::move(args)); }

private:
    FB::VariantMap m_props;
    FB::VariantList m_elements;
    bool m_isArray = false;
};
