// Room for a text of many MiB that is written whole once it is made: a CMS message as
// base64, or a text a browser copies. Such a block is mapped fresh, and the kernel faults
// it in one 4 KiB page at a time as the first write touches it; on some virtual machines
// a first touch costs 20 to 50 us, more than writing the page. So from 2 MiB on the block
// is asked for as whole huge pages, and made present in one call before it is written.
// Advice only: a kernel that lacks a step says EINVAL and the write faults the pages in.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace BigText {

constexpr std::size_t kHuge = std::size_t(2) << 20;

// The bytes to ask malloc for a block of n, so that a big one fills whole huge pages:
// glibc maps a big block with 16 bytes of its own in front and its length rounded up to
// 4 KiB pages, and Linux (6.7 on) puts a mapping whose length is a multiple of 2 MiB on a
// 2 MiB boundary. Else the 4 KiB pages at the block's unaligned ends, some 512, fault
// one by one.
inline std::size_t room(std::size_t n) {
  return n < kHuge ? n : ((n + 64 + kHuge - 1) & ~(kHuge - 1)) - 64;
}

// Advice for a block of `size` bytes whose first `filled` are about to be written. The
// whole block may be huge pages (pages it shares with other blocks too: advice harms
// none). malloc wrote its header into the first page already, so that page's huge page
// is made of it (MADV_COLLAPSE, content kept) rather than faulted in as 511 small ones
// beside it; then the filled part is made present.
inline void advise(void* block, std::size_t size, std::size_t filled) {
  if (filled < kHuge) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = start & ~(page - 1);
  const auto pageEnd = [&](std::size_t n) { return (start + n + page - 1) & ~(page - 1); };
  madvise(reinterpret_cast<void*>(begin), pageEnd(size) - begin, MADV_HUGEPAGE);
  if ((start & (kHuge - 1)) < page)
    madvise(reinterpret_cast<void*>(start & ~(kHuge - 1)), kHuge, MADV_COLLAPSE);
  madvise(reinterpret_cast<void*>(begin), pageEnd(filled) - begin, MADV_POPULATE_WRITE);
}

// `out` empty, with room for n bytes.
inline void reserve(std::string& out, std::size_t n) {
  out.clear();
  out.reserve(n < kHuge ? n : room(n) - 1);
  advise(&out[0], out.capacity() + 1, n);
}

// `out` holding n zero bytes, to be written over.
inline void make(std::string& out, std::size_t n) {
  reserve(out, n);
  out.resize(n);
}

}  // namespace BigText
