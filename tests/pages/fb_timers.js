// The page's timers: due time first, then the order they were set; cleared timers never fire.
"use strict";

test("timers fire by due time, equal times in the order they were set", async () => {
  const fired = [];
  setTimeout(() => fired.push("late"), 30);
  for (let i = 0; i < 3; i++) setTimeout((n) => fired.push(n), 10, i);
  setTimeout(() => fired.push("first"), 0);
  const cleared = setTimeout(() => fired.push("cleared"), 10);
  clearTimeout(cleared);
  clearTimeout(cleared); // twice, and an unknown id, are harmless
  clearTimeout(-1);
  await sleep(60);
  assert.deepEqual(fired, ["first", 0, 1, 2, "late"]);
});

test("many pending timers", async () => {
  // Each insertion must not scan the pending ones: 300 000 timers, half cleared again.
  const n = 300000;
  const fired = [];
  const ids = [];
  const fire = (i) => fired.push(i);
  for (let i = 0; i < n; i++) ids.push(setTimeout(fire, (i * 7) % 50, i));
  for (let i = 0; i < n; i += 2) clearTimeout(ids[i]);
  await sleep(100);
  assert.equal(fired.length, n / 2);
  const last = new Map(); // per delay, the last timer that fired
  for (const i of fired) {
    const d = (i * 7) % 50;
    assert.ok(i % 2 === 1, `cleared timer ${i} fired`);
    assert.ok(!(last.get(d) > i), `timer ${last.get(d)} fired before ${i} with the same delay`);
    last.set(d, i);
  }
});

test("performance.now() counts milliseconds with their fraction, never backwards", async () => {
  const start = performance.now();
  let step = Infinity;
  for (let i = 0; i < 20; i++) {
    const before = performance.now();
    let after = performance.now();
    while (after === before) after = performance.now();
    assert.ok(after > before, `${after} after ${before}`);
    step = Math.min(step, after - before);
  }
  assert.ok(step < 1, `the smallest step is ${step} ms`);
  await sleep(30);
  assert.ok(performance.now() - start >= 29, "a 30 ms wait is under 29 ms");
});
