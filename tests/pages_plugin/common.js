// Helpers shared by the plug-in's pages (loaded after harness.js).
"use strict";

const MIME = "application/x-velmora-pki";
const USER_PIN = "50836294";   // the emulated token's factory PINs
const ADMIN_PIN = "20491736";

function kestrion() {
  const el = embed(MIME);
  if (!el.object) throw new Error(`the plug-in refused the instance (error ${el.error})`);
  return el;
}

// A call with both callbacks: resolves {value, which, args} once a callback ran.
async function queued(api, method, ...args) {
  const cb = callbacks(60000);
  const value = api[method](...args, cb.ok, cb.err);
  const r = await cb.result;
  return { value, which: r.which, args: r.args };
}

// The result of a queued call, checking it went to the result callback.
async function queuedResult(api, method, ...args) {
  const r = await queued(api, method, ...args);
  if (r.which !== "ok") throw new Error(`${method} failed: ${JSON.stringify(r.args)}`);
  return r.args;
}

// The error code a synchronous call throws, as text.
function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e.message;
  }
  return "(nothing thrown)";
}

// For a page run beside another (run_page.sh, "beside"): waits for a slot event of `slot`,
// which the other page's "after" command makes.
async function slotEvent(api, slot) {
  for (;;) {
    const events = api.enumerateDevices({ mode: api.ENUMERATE_DEVICES_EVENTS });
    if (events.connected.includes(slot)) return;
    await sleep(20);
  }
}
