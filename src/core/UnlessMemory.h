// A step whose failure the caller can live with: lack of memory still ends
// the call, any other failure runs onFailure, inside the handler, so that
// `throw;` there passes it on.
#pragma once

#include <exception>
#include <new>

template <typename Step, typename OnFailure>
void unlessMemory(const Step& step, const OnFailure& onFailure) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    onFailure();
  }
}

template <typename Step>
void unlessMemory(const Step& step) {
  unlessMemory(step, [] {});
}
