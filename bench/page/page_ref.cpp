// The in-process references of bench/page, one figure per run:
//   page_ref hash MIB REPS   seconds per GOST R 34.11-2012-256 digest (gost-engine) of
//                            MIB MiB of the page's text
//   page_ref sign REPS       seconds per detached CMS_sign of the page's small content
//                            with a software GOST 2012-256 key, written as base64 text
//   page_ref copy MIB REPS   seconds per copy of MIB MiB at memory speed (into memory
//                            touched before, so no page faults)
//   page_ref fault PAGES     seconds of wall and of CPU per first touch of a fresh
//                            4 KiB page, over PAGES pages of a new mapping
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The page's text: the same pattern page_bench.js builds.
std::string pageText(std::size_t bytes) {
  const std::string unit = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  return text;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int hash(ENGINE* gost, std::size_t mib, int reps) {
  const std::string text = pageText(mib << 20);
  const EVP_MD* md = ENGINE_get_digest(gost, NID_id_GostR3411_2012_256);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const double start = now();
  for (int i = 0; i < reps; ++i)
    if (!EVP_Digest(text.data(), text.size(), out, &length, md, gost)) return 1;
  std::printf("%.9f\n", (now() - start) / reps);
  return 0;
}

int sign(ENGINE* gost, int reps) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, gost);
  EVP_PKEY* key = nullptr;
  if (context == nullptr || EVP_PKEY_keygen_init(context) <= 0 ||
      EVP_PKEY_CTX_ctrl_str(context, "paramset", "A") <= 0 || EVP_PKEY_keygen(context, &key) <= 0)
    return 1;
  EVP_PKEY_CTX_free(context);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Reference"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_get_digestbynid(NID_id_GostR3411_2012_256)) <= 0) return 1;
  const std::string content = "small content to sign";
  const double start = now();
  for (int i = 0; i < reps; ++i) {
    BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_DETACHED | CMS_BINARY | CMS_NOATTR);
    BIO* b64 = BIO_push(BIO_new(BIO_f_base64()), BIO_new(BIO_s_mem()));
    if (cms == nullptr || i2d_CMS_bio(b64, cms) != 1 || BIO_flush(b64) != 1) return 1;
    BIO_free_all(b64);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
  }
  std::printf("%.9f\n", (now() - start) / reps);
  X509_free(cert);
  EVP_PKEY_free(key);
  return 0;
}

int copy(std::size_t mib, int reps) {
  const std::string text = pageText(mib << 20);
  std::string to(text.size(), '\0');
  double total = 0;
  for (int i = 0; i < reps; ++i) {
    const double start = now();
    std::memcpy(&to[0], text.data(), text.size());
    total += now() - start;
    if (to.back() != text.back()) return 1;
  }
  std::printf("%.9f\n", total / reps);
  return 0;
}

double cpuNow() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The machine's cost of a fresh page: what a copy into memory the process has not touched
// pays per 4 KiB on top of the copy (on some virtual machines twenty times what it costs
// on others).
int fault(std::size_t pages) {
  const std::size_t size = pages * 4096;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return 1;
  madvise(block, size, MADV_NOHUGEPAGE);
  volatile char* p = static_cast<volatile char*>(block);
  const double start = now(), cpuStart = cpuNow();
  for (std::size_t i = 0; i < size; i += 4096) p[i] = 1;
  std::printf("%.9f %.9f\n", (now() - start) / pages, (cpuNow() - cpuStart) / pages);
  munmap(block, size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string what = argv[1];
  if (what == "copy" && argc == 4)
    return copy(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
  if (what == "fault" && argc == 3) return fault(std::strtoul(argv[2], nullptr, 10));
  ENGINE* gost = ENGINE_by_id("gost");
  if (gost == nullptr || !ENGINE_init(gost)) {
    std::fprintf(stderr, "no gost engine\n");
    return 1;
  }
  ENGINE_set_default(gost, ENGINE_METHOD_ALL);
  int rc = 2;
  if (what == "hash" && argc == 4)
    rc = hash(gost, std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
  if (what == "sign" && argc == 3) rc = sign(gost, std::atoi(argv[2]));
  if (rc == 1) ERR_print_errors_fp(stderr);
  ENGINE_finish(gost);
  ENGINE_free(gost);
  return rc;
}
