#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "FB/FBExport.h"

namespace FB {

// Thrown out of a scriptable member: its text becomes the page's exception message.
class FB_EXPORT script_error : public std::exception {
public:
    explicit script_error(const std::string& error) : m_error(error) {}
    ~script_error() noexcept override;
    const char* what() const noexcept override { return m_error.c_str(); }

private:
    std::string m_error;
};

class FB_EXPORT invalid_arguments : public script_error {
public:
    invalid_arguments() : script_error("Invalid Arguments") {}
    explicit invalid_arguments(const std::string& error) : script_error(error) {}
    ~invalid_arguments() noexcept override;
};

class FB_EXPORT object_invalidated : public script_error {
public:
    object_invalidated() : script_error("This object is no longer valid") {}
    ~object_invalidated() noexcept override;
};

class FB_EXPORT invalid_member : public script_error {
public:
    explicit invalid_member(const std::string& name) : script_error("The specified member does not exist: " + name) {}
    ~invalid_member() noexcept override;
};

// A failed value conversion. The kind names feed the method wrapper's message.
class FB_EXPORT bad_variant_cast : public std::bad_cast {
public:
    bad_variant_cast(const std::string& from, const std::string& to) : m_from(from), m_to(to) {}
    ~bad_variant_cast() noexcept override;
    const char* what() const noexcept override { return "bad cast"; }
    const std::string& from() const { return m_from; }
    const std::string& to() const { return m_to; }

private:
    std::string m_from;
    std::string m_to;
};

} // namespace FB
