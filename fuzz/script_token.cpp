// Script methods that change the token (logins and PINs, formatting, key
// pairs, certificates, labels, device lists) called with fuzzed argument
// lists through the page's path, with and without callbacks. Each input gets
// a token of its own made from the kept state, so it replays the same in any
// process. A queued call goes through the plug-in object's worker and the
// host's main-thread posts; the next call waits for it, so the calls of an
// input run in its order. Whatever the arguments:
// - a call fails only with a script error, and reaches at most one callback;
//   one given both callbacks that returns reaches exactly one;
// - a failed call leaves the token as it was, PIN counters aside;
// - a PIN counter drops only on a call given a wrong PIN of its kind, by one,
//   but for one try in all for each PIN change no mark shows;
// - a PIN the page has just logged in with logs in again on a rebuilt device.
// The device manager keeps its PINs in a cache file with change marks, in
// folders of the input's own (or, for some inputs, in a cache in memory).
// Between two calls the input may have others act:
// - another browser of the user changes the PIN as the plug-in does: a new
//   change mark, the token's PIN, the new PIN saved; the token ends this
//   process's login. The page's old PIN, kept or cached, then costs no try;
// - the token tool changes it where no mark shows, or logs in with it (which
//   resets the token's count of wrong tries);
// - another browser in a plug-in folder of its own (with the cache in memory,
//   another page of this process) saves the token's PIN, or starts and logs
//   in with what it saved: a PIN the token refused at a login no page typed,
//   here, is not tried there;
// - a token that cannot be read comes into a second slot (or its slot reports
//   an event again).
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "FB/BrowserHost.h"
#include "FB/Exceptions.h"
#include "FB/JSObject.h"
#include "FuzzSupport.h"
#include "ScriptMethods.h"
#include "api/Kestrion.h"
#include "api/KestrionApi.h"
#include "core/Crypto.h"
#include "core/PinCache.h"
#include "core/TokenLibWrapper.h"
#include "fakes.h"
#include "qxtoken_fixture.h"
#include "testsupport/TempDir.h"

namespace {

// A page function: counts its calls (FakeObject::calls).
typedef FakeObject Function;

struct Page {
  explicit Page(bool fileCache) : own(fileCache) {}
  testsupport::TempDir otherFolder;  // another browser's plug-in folder
  std::vector<std::unique_ptr<PinCache>> otherCaches;
  // The other device managers of the input, each as it started; they end
  // with the page (an ended one would end the module under it).
  std::vector<std::unique_ptr<Crypto>> others;
  fuzz::OwnToken own;
  boost::shared_ptr<FakeHost> host = boost::make_shared<FakeHost>();
  boost::shared_ptr<Kestrion> plugin = boost::make_shared<Kestrion>();
  boost::shared_ptr<KestrionApi> api =
      boost::make_shared<KestrionApi>(plugin, host, own.token().crypto);
  // PIN changes no mark shows whose one try is not spent yet.
  unsigned long unpaid = 0;
  bool secondToken = false;

  // Waits for the worker while answering its reads of page objects, then
  // runs what it posted.
  void settle() {
    host->runServingCalls([this] { plugin->shutdown(); });
    host->runPosted();
  }
  ~Page() { settle(); }
};

// The token's state, and its PIN counters apart: the PIN check follows them.
struct TokenState {
  nlohmann::json rest;
  unsigned long userLeft = 0;
  unsigned long adminLeft = 0;
  explicit TokenState(const fuzz::Token& t) : rest(nlohmann::json::parse(t.emulated->dump())) {
    userLeft = rest.value("userLeft", 0ul);
    adminLeft = rest.value("soLeft", 0ul);
    rest.erase("userLeft");
    rest.erase("soLeft");
  }
};

// The user PIN tries a step spent beyond those it was given: one try in all
// for each PIN change no mark showed.
void pay(Page& page, const TokenState& before, const TokenState& after, unsigned long given) {
  if (after.userLeft >= before.userLeft || before.userLeft - after.userLeft <= given) return;
  const unsigned long extra = before.userLeft - after.userLeft - given;
  if (extra > page.unpaid) std::abort();
  page.unpaid -= extra;
}

const char kWrongPin[] = "11111111";
const char kOtherPin[] = "55667788";  // another browser's or the token tool's change

// The token's user PIN, when it is one the input knows.
const char* tokenPin(const fuzz::Token& t) {
  for (const char* pin : {qxemu::kFactoryUserPin, kOtherPin})
    if (t.emulated->userPinIs(pin)) return pin;
  return nullptr;
}

// Another browser of the user changes the user PIN as the plug-in does, with
// a cache object of its own on the same folders, and the token ends this
// process's login: its next call logs in again, with what it knows.
void changedElsewhere(const fuzz::Token& t) {
  PinCache other(t.cacheFolder, t.marksFolder);
  const std::string serial = t.emulated->serial();
  std::lock_guard<PinCache> hold(other);
  other.newChangeMark(serial);
  t.emulated->setUserPin(kOtherPin);
  other.save(serial, kOtherPin);
  t.emulated->logoutBehindItsBack();
}

FB::variant pin(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return FB::variant(std::string(qxemu::kFactoryUserPin));
    case 1: return FB::variant(std::string(qxemu::kFactorySoPin));
    case 2: return FB::variant(std::string(kWrongPin));
    case 3: return FB::variant(std::string(kOtherPin));
    default: return FB::variant(in.ConsumeRandomLengthString(40));
  }
}

// An argument of the parameter's kind (ScriptMethods.h), or often any other
// (the token's ids, handles and certificate, PINs, a page function, any page
// value), so that calls reach past the conversion and their checks.
FB::variant argument(FuzzedDataProvider& in, char kind, const fuzz::Token& t,
                     const FB::BrowserHostPtr& host,
                     std::vector<boost::shared_ptr<Function>>& functions) {
  if (in.ConsumeIntegralInRange<int>(0, 3) != 0) kind = 0;
  switch (kind) {
    case 'd': return FB::variant(in.ConsumeIntegralInRange<int>(0, 1));  // 1: a second slot
    case 'P': return pin(in);
    case 'o': return FB::variant(fuzz::pageMap(in));
    case 'K': return FB::variant(in.PickValueInArray({t.keyId, t.rsaKeyId, t.peerKeyId}));
    case 'h': return FB::variant(in.PickValueInArray({t.handle, t.rsaHandle}));
    case 'c': return FB::variant(in.PickValueInArray({t.certificate, t.rsaCertificate}));
    case 'n': return FB::variant(in.ConsumeIntegralInRange<int>(0, 3));
    case 't': return FB::variant(in.ConsumeRandomLengthString(40));
    default: break;
  }
  switch (in.ConsumeIntegralInRange<int>(0, 10)) {
    case 0: return FB::variant(0);
    case 1: return FB::variant(in.PickValueInArray({t.keyId, t.rsaKeyId, t.peerKeyId}));
    case 2: return FB::variant(in.PickValueInArray({t.handle, t.rsaHandle}));
    case 3: return FB::variant(t.certificate);
    case 4: return FB::variant(in.ConsumeIntegralInRange<int>(0, 64));
    case 5:
    case 6: return pin(in);
    case 7: {
      functions.push_back(boost::make_shared<Function>(host, FB::VariantMap()));
      return FB::variant(FB::JSObjectPtr(functions.back()));
    }
    default: return fuzz::pageValue(in);
  }
}

// A text that is not the PIN the token holds: a try it may spend.
bool wrong(const FB::variant& value, bool admin, const fuzz::Token& t) {
  if (!value.is_of_type<std::string>()) return true;
  const std::string text = value.cast<std::string>();
  return admin ? !t.emulated->soPinIs(text) : !t.emulated->userPinIs(text);
}

// The tries of each kind the call may spend: one for each PIN it gives that
// is wrong for its kind (a PIN changed with the administrator's may be either).
std::pair<unsigned long, unsigned long> allowedTries(const std::string& method,
                                                     const FB::VariantList& arguments,
                                                     const fuzz::Token& t) {
  unsigned long user = 0, admin = 0;
  const auto at = [&](std::size_t i) {
    return i < arguments.size() ? arguments[i] : FB::variant();
  };
  if (method == "login" || method == "changePin") {
    user += wrong(at(1), false, t) ? 1 : 0;
    admin += method == "changePin" && wrong(at(1), true, t) ? 1 : 0;
  } else if (method == "unblockUserPin") {
    admin += wrong(at(1), true, t) ? 1 : 0;
  } else if (method == "formatToken") {
    const FB::variant options = at(1);
    const FB::VariantMap map =
        options.is_of_type<FB::VariantMap>() ? options.cast<FB::VariantMap>() : FB::VariantMap();
    const auto given = map.find("adminPin");
    admin += given == map.end() || wrong(given->second, true, t) ? 1 : 0;
  }
  return {user, admin};
}

bool loggedIn(Page& page) {
  bool in = false;
  try {
    // TOKEN_INFO_IS_LOGGED_IN of the token in slot 0.
    in = page.api->Invoke("getDeviceInfo", FB::variant_list_of(0)(1)).convert_cast<bool>();
  } catch (const FB::script_error&) {
  }
  page.settle();
  return in;
}

// The PIN a page has just logged in with is the token's, whatever it refused
// before: a rebuilt device logs in with it again, at no try.
void loginHolds(Page& page) {
  if (!loggedIn(page)) return;
  const TokenState before(page.own.token());
  try {
    page.api->Invoke("enumerateDevices", FB::VariantList());
  } catch (const FB::script_error&) {
    std::abort();
  }
  if (!loggedIn(page)) std::abort();
  pay(page, before, TokenState(page.own.token()), 0);
}

void call(Page& page, FuzzedDataProvider& in, const fuzz::ChangingMethod& method) {
  fuzz::Token& t = page.own.token();
  std::vector<boost::shared_ptr<Function>> functions;
  FB::VariantList arguments;
  const bool callbacks = in.ConsumeBool();
  const std::string parameters = method.parameters;
  const std::size_t count = callbacks
                                ? parameters.size()
                                : in.ConsumeIntegralInRange<std::size_t>(0, parameters.size() + 2);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i)
    arguments.push_back(
        argument(in, i < parameters.size() ? parameters[i] : 't', t, page.host, functions));
  const bool both = callbacks && arguments.size() == parameters.size();
  if (callbacks) {
    for (int i = 0; i < 2; ++i) {
      functions.push_back(boost::make_shared<Function>(page.host, FB::VariantMap()));
      arguments.push_back(FB::variant(FB::JSObjectPtr(functions.back())));
    }
  }

  const TokenState before(t);
  const auto allowed = allowedTries(method.name, arguments, t);
  bool failed = false;
  try {
    page.api->Invoke(method.name, arguments);
  } catch (const FB::script_error&) {
    failed = true;
  }
  page.settle();

  int reached = 0;
  for (const auto& function : functions) reached += static_cast<int>(function->calls.size());
  // Given both callbacks, the error one is the last argument.
  const bool errorReached = both && !functions.back()->calls.empty();
  if (reached > 1 || (both && !failed && reached != 1)) std::abort();
  failed = failed || errorReached;
  const TokenState after(t);
  if (failed && after.rest != before.rest) std::abort();
  pay(page, before, after, allowed.first);
  if (after.adminLeft < before.adminLeft && before.adminLeft - after.adminLeft > allowed.second)
    std::abort();
  if (!failed && std::string(method.name) == "login") loginHolds(page);
}

// Another browser of the user in a plug-in folder of its own, as a process of
// its own sees the cache: with no memory of this one's. With the cache in
// memory, another page of this process: the same cache.
PinCacheBase& otherCache(Page& page) {
  const fuzz::Token& t = page.own.token();
  if (t.cacheFolder.empty()) return *t.crypto->pinCache();
  page.otherCaches.push_back(std::make_unique<PinCache>(page.otherFolder.path(), t.marksFolder));
  return *page.otherCaches.back();
}

// The other saves the token's PIN under the mark of now, as savePin does.
void otherSaves(Page& page) {
  const fuzz::Token& t = page.own.token();
  const char* known = tokenPin(t);
  if (known == nullptr) return;
  PinCacheBase& cache = otherCache(page);
  std::lock_guard<PinCacheBase> hold(cache);
  cache.save(t.emulated->serial(), known);
}

// The other starts: a device manager that logs in with what its cache holds.
void otherStarts(Page& page) {
  const fuzz::Token& t = page.own.token();
  // The module keeps logins by process: the other's login must not be this
  // one's, nor this one's let the other's through without its PIN.
  t.emulated->logoutBehindItsBack();
  page.others.push_back(
      std::make_unique<Crypto>(TokenLibWrapper::instance(), &otherCache(page), t.pluginFolder));
  page.others.back()->enumerateDevices();
  t.emulated->logoutBehindItsBack();
}

// A second token, in slot 1, whose information cannot be read from the next
// call on; once it is in, its slot reports an event again.
void unreadableToken(Page& page, FuzzedDataProvider& in) {
  const fuzz::Token& t = page.own.token();
  if (page.secondToken) {
    t.slots->fakeSlotEvent(1);
    return;
  }
  page.secondToken = true;
  t.slots->setSlotCount(2);
  t.slots->addToken(qxemu::Profile::Sorna, 1u, "unreadable");
  t.slots->injectFault(qxemu::Fault::unreadableAtCall(
      1, 1,
      in.PickValueInArray({CKR_DEVICE_ERROR, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED,
                           CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_RECOGNIZED})));
}

// What others do between two calls.
enum Event {
  kMarkedChange,
  kToolChange,
  kToolLogin,
  kOtherSaves,
  kOtherStarts,
  kUnreadable,
  kEvents
};

void event(Page& page, FuzzedDataProvider& in, int which) {
  fuzz::Token& t = page.own.token();
  const TokenState before(t);
  try {
    switch (which) {
      case kMarkedChange: changedElsewhere(t); break;
      case kToolChange:
        // The token tool sets the other PIN the input knows; every login ends.
        t.emulated->setUserPin(
            t.emulated->userPinIs(qxemu::kFactoryUserPin) ? kOtherPin : qxemu::kFactoryUserPin);
        t.emulated->logoutBehindItsBack();
        ++page.unpaid;
        break;
      case kToolLogin:
        // A good login resets the token's count of wrong tries.
        if (tokenPin(t) != nullptr && before.userLeft > 0)
          t.emulated->setUserRetries(before.rest.value("userMax", 10ul));
        break;
      case kOtherSaves: otherSaves(page); break;
      case kOtherStarts: otherStarts(page); break;
      default: unreadableToken(page, in);
    }
  } catch (const std::exception&) {
    // What the other could not do it does not do; its tries still count.
  }
  pay(page, before, TokenState(t), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each input's token state is written, and synced, at every change: in
  // memory the inputs run several times faster than on a disk.
  if (std::getenv("TMPDIR") == nullptr && ::access("/dev/shm", W_OK) == 0)
    ::setenv("TMPDIR", "/dev/shm", 1);
  // The kept state is made here when missing, before libFuzzer's timer runs:
  // waiting for another process that makes it is no slow input.
  const fuzz::OwnToken made;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // One input in four keeps its PINs in a cache in memory.
  Page page(in.ConsumeIntegralInRange<int>(0, 3) != 0);
  // Most inputs start on a page that has logged in.
  if (in.ConsumeBool())
    page.api->Invoke("login", FB::variant_list_of(0, std::string(qxemu::kFactoryUserPin)));
  const std::size_t methods = std::size(fuzz::kChangingMethods);
  for (int steps = 0; steps < 10 && in.remaining_bytes() > 0; ++steps) {
    const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, methods + kEvents - 1);
    if (pick < methods) {
      call(page, in, fuzz::kChangingMethods[pick]);
    } else {
      event(page, in, static_cast<int>(pick - methods));
    }
  }
  return 0;
}
