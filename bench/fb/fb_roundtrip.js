// Round trip of a trivial plug-in method from a page: called synchronously, and with
// callbacks (one call at a time, and many queued at once). Each round also times a plain
// native function of the same engine (clearTimeout of no timer) as the reference, and
// the rounds alternate their order. Prints calls per second and, over the rounds,
// min / median / max of the throughput ratio plug-in / native.
"use strict";

const api = embed("application/x-kestrion-test").object;
const rounds = 7;
const sliceMs = 300;

// Calls per second of a synchronous body run in batches of 1000 for about sliceMs.
function syncRate(body) {
  let calls = 0;
  const start = Date.now();
  while (Date.now() - start < sliceMs) {
    for (let i = 0; i < 1000; i++) body(i);
    calls += 1000;
  }
  return (calls * 1000) / Math.max(Date.now() - start, 1);
}

function oneAtATime() {
  return new Promise((resolve) => {
    let calls = 0;
    const start = Date.now();
    const next = () => {
      if (Date.now() - start >= sliceMs) return resolve((calls * 1000) / (Date.now() - start));
      calls++;
      api.add(calls, 1, next, (code, message) => { throw new Error(message); });
    };
    next();
  });
}

function queued(batch) {
  return new Promise((resolve) => {
    let done = 0;
    const start = Date.now();
    const ok = () => {
      if (++done === batch) resolve((batch * 1000) / Math.max(Date.now() - start, 1));
    };
    for (let i = 0; i < batch; i++) api.add(i, 1, ok, (code, message) => { throw new Error(message); });
  });
}

function spread(values) {
  const v = values.slice().sort((a, b) => a - b);
  const mid = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return `${v[0].toFixed(4)} / ${mid.toFixed(4)} / ${v[v.length - 1].toFixed(4)}`;
}

(async () => {
  const native = () => syncRate(() => clearTimeout(-1));
  const cases = {
    "synchronous": async () => syncRate((i) => api.add(i, 1)),
    "with callbacks, one at a time": oneAtATime,
    "with callbacks, 20000 queued at once": () => queued(20000),
  };
  const ratios = {}, rates = {};
  let nativeRates = [];
  for (let r = 0; r < rounds; r++) {
    for (const [name, run] of Object.entries(cases)) {
      let mine, ref;
      if (r % 2 === 0) {
        mine = await run();
        ref = native();
      } else {
        ref = native();
        mine = await run();
      }
      (ratios[name] = ratios[name] || []).push(mine / ref);
      (rates[name] = rates[name] || []).push(mine);
      nativeRates.push(ref);
    }
  }
  const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
  print(`native reference (clearTimeout): ${Math.round(median(nativeRates))} calls/s (median)`);
  for (const name of Object.keys(cases)) {
    print(`${name}: ${Math.round(median(rates[name]))} calls/s (median); ` +
          `ratio to native min / median / max: ${spread(ratios[name])}`);
  }
  quit(0);
})();
