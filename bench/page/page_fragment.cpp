// Fragments the machine's free memory for the page bench, as a long-running desktop's is:
// free memory in single 4 KiB pages and no free 2 MiB block, so that a big text's huge
// pages must be made by compaction in the call (or fall back to small pages).
//
//   page_fragment GIB [HOLD_GIB]
//
// Touches GIB GiB in small pages and gives back every page whose frame number is odd
// (GIB/2 GiB of free single pages; reading frame numbers needs root). Then holds huge
// pages, up to HOLD_GIB (default: all but 4 GiB of what is available), until no more
// than a few free blocks of 2 MiB or more are left, and takes any that appear again
// (memory other processes free) every 20 ms. Prints "ready ..." once the first pass is
// done; exits, giving everything back, when its standard input closes.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr std::size_t kPage = 4096, kHuge = std::size_t(2) << 20;

// Free blocks of 2 MiB and more (/proc/buddyinfo, orders 9 and 10) in the zones a
// process's pages come from: Normal, and DMA32 below 4 GiB when Normal runs short.
long freeHugeBlocks() {
  std::ifstream in("/proc/buddyinfo");
  std::string line;
  long blocks = 0;
  while (std::getline(in, line)) {
    const auto zone = line.find("zone");
    if (zone == std::string::npos || line.find("DMA ", zone) != std::string::npos) continue;
    std::istringstream words(line.substr(zone + 4));
    std::string name;
    long counts[11] = {};
    words >> name;
    for (long& c : counts) words >> c;
    blocks += counts[9] + counts[10] * 2;
  }
  return blocks;
}

void* mapOrDie(std::size_t bytes, int advice) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  madvise(p, bytes, advice);
  return p;
}

// Touches `bytes` in small pages, then gives back those on odd frames.
std::size_t touchAndPunch(std::size_t bytes) {
  auto* base = static_cast<unsigned char*>(mapOrDie(bytes, MADV_NOHUGEPAGE));
  for (std::size_t i = 0; i < bytes; i += kPage) base[i] = 1;
  const int map = open("/proc/self/pagemap", O_RDONLY);
  if (map < 0) {
    std::perror("/proc/self/pagemap");
    std::exit(1);
  }
  std::size_t given = 0;
  constexpr std::size_t kBatch = 4096;
  static std::uint64_t entries[kBatch];
  const auto first = reinterpret_cast<std::uintptr_t>(base) / kPage;
  for (std::size_t page = 0; page < bytes / kPage; page += kBatch) {
    const std::size_t n = std::min(kBatch, bytes / kPage - page);
    if (pread(map, entries, n * 8, static_cast<off_t>((first + page) * 8)) !=
        static_cast<ssize_t>(n * 8)) {
      std::perror("pread pagemap");
      std::exit(1);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t frame = entries[k] & ((std::uint64_t(1) << 55) - 1);
      if (frame == 0) {
        std::fputs("frame numbers are hidden: run as root\n", stderr);
        std::exit(1);
      }
      if (frame & 1) {
        madvise(base + (page + k) * kPage, kPage, MADV_DONTNEED);
        given += kPage;
      }
    }
  }
  close(map);
  return given;
}

// MemAvailable, in bytes.
std::size_t available() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("MemAvailable:", 0) == 0)
      return std::strtoull(line.c_str() + 13, nullptr, 10) << 10;
  return 0;
}

// Takes huge pages while more than a few free 2 MiB blocks are left, up to `limit`
// bytes in all. The last few are the kernel's reserve of a zone, which a process's
// fault does not take (it compacts instead); a pass also ends when its touches stop
// taking free blocks.
struct Hold {
  unsigned char* base;
  std::size_t limit, held = 0;
  void take() {
    constexpr long kReserve = 8;
    int missed = 0;
    for (long before = freeHugeBlocks();
         before > kReserve && held + kHuge <= limit && missed < 16;) {
      base[held] = 1;
      held += kHuge;
      const long now = freeHugeBlocks();
      missed = now < before ? 0 : missed + 1;
      before = now;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: page_fragment GIB [HOLD_GIB]\n", stderr);
    return 2;
  }
  const std::size_t gib = std::size_t(1) << 30;
  const std::size_t touched = std::strtoul(argv[1], nullptr, 10) * gib;
  const std::size_t given = touchAndPunch(touched);
  const std::size_t spare = available() > 4 * gib ? available() - 4 * gib : 0;
  const std::size_t limit = argc > 2 ? std::strtoul(argv[2], nullptr, 10) * gib : spare;
  void* region = mapOrDie(limit + kHuge, MADV_HUGEPAGE);
  auto* aligned = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<std::uintptr_t>(region) + kHuge - 1) & ~(kHuge - 1));
  Hold hold{aligned, limit};
  hold.take();
  std::printf(
      "ready: %zu MiB given back in single pages, %zu MiB held in huge pages, %ld free 2 MiB "
      "blocks\n",
      given >> 20, hold.held >> 20, freeHugeBlocks());
  std::fflush(stdout);
  pollfd in{0, POLLIN, 0};
  char sink[256];
  for (;;) {
    if (poll(&in, 1, 20) > 0 && read(0, sink, sizeof sink) <= 0) break;
    hold.take();
  }
  return 0;
}
