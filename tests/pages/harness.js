// A small test harness for page scripts run by kestrion-browser.
//
//   test(name, fn)      fn may be async; a test fails when fn throws or its promise rejects
//   assert.*            equal, notEqual, deepEqual, ok, throws (message text or RegExp), rejects
//   callbacks(ms)       a pair of page functions and a promise of the first one called
//   sleep(ms)           a promise resolved by a timer
//
// Tests run one after another once every script is loaded. Each prints "ok" or "FAIL";
// the page ends with "N passed, N failed" and quits with status 1 on any failure, or when it
// registered no test at all (a page that checks nothing must not pass). A page that stops
// before that line (a test waiting on a promise nothing settles) fails too: expectQuit().
"use strict";

expectQuit();

const tests = [];

function test(name, fn) {
  tests.push({ name, fn });
}

function show(v) {
  try {
    return typeof v === "string" ? JSON.stringify(v) : JSON.stringify(v) ?? String(v);
  } catch (e) {
    return String(v);
  }
}

function deepEqual(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a), kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && deepEqual(a[k], b[k]));
}

function fail(message, detail) {
  throw new Error(detail ? `${detail}: ${message}` : message);
}

function matches(error, expected) {
  const text = error && error.message !== undefined ? error.message : String(error);
  if (expected === undefined) return true;
  if (expected instanceof RegExp) return expected.test(text);
  return text === expected;
}

const assert = {
  ok(v, detail) {
    if (!v) fail(`expected a true value, got ${show(v)}`, detail);
  },
  equal(actual, expected, detail) {
    if (actual !== expected) fail(`expected ${show(expected)}, got ${show(actual)}`, detail);
  },
  notEqual(actual, unexpected, detail) {
    if (actual === unexpected) fail(`expected a value other than ${show(unexpected)}`, detail);
  },
  deepEqual(actual, expected, detail) {
    if (!deepEqual(actual, expected)) fail(`expected ${show(expected)}, got ${show(actual)}`, detail);
  },
  throws(fn, expected, detail) {
    try {
      fn();
    } catch (e) {
      if (!matches(e, expected)) fail(`expected the error ${show(String(expected))}, got ${show(e && e.message)}`, detail);
      return e;
    }
    fail(`expected an error ${show(String(expected))}, none was thrown`, detail);
  },
  async rejects(promise, expected, detail) {
    try {
      await promise;
    } catch (e) {
      if (!matches(e, expected)) fail(`expected the rejection ${show(String(expected))}, got ${show(e && e.message)}`, detail);
      return e;
    }
    fail("expected a rejection", detail);
  },
};

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ok and err are page functions for a call's two callbacks. `result` resolves with
// {which: "ok" | "err", args: [...]} for the first call; `calls` counts every call.
function callbacks(timeoutMs = 60000) {
  const pair = { calls: [] };
  let settle;
  pair.result = new Promise((resolve, reject) => {
    settle = resolve;
    const timer = setTimeout(() => reject(new Error(`no callback within ${timeoutMs} ms`)), timeoutMs);
    pair.cancel = () => clearTimeout(timer);
    pair.settled = (v) => {
      clearTimeout(timer);
      resolve(v);
    };
  });
  const record = (which) =>
    function (...args) {
      pair.calls.push({ which, args });
      if (pair.calls.length === 1) pair.settled({ which, args });
    };
  pair.ok = record("ok");
  pair.err = record("err");
  return pair;
}

async function runTests() {
  if (tests.length === 0) {
    print("FAIL - the page registered no test");
    quit(1);
    return;
  }
  let passed = 0, failed = 0;
  for (const t of tests) {
    try {
      await t.fn();
      passed++;
      print(`ok - ${t.name}`);
    } catch (e) {
      failed++;
      print(`FAIL - ${t.name}: ${e && e.message !== undefined ? e.message : e}`);
      if (e && e.stack) print(e.stack.trimEnd().replace(/^/gm, "    "));
    }
  }
  print(`${passed} passed, ${failed} failed`);
  quit(failed ? 1 : 0);
}

setTimeout(runTests, 0);
