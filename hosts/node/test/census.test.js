'use strict';
// The census against stand-in reporters, for what a real one rarely does.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { startCensus } = require('..');
const { STAND_IN, record, until, alive } = require('./helpers');

const FAST = { initialDelayMs: 50, maxDelayMs: 400, maxExits: 4, windowMs: 60000 };

function standIn(mode, options = {}) {
  const runs = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'census-node-')), 'runs');
  const census = startCensus({
    binary: STAND_IN,
    env: { ...process.env, STAND_IN: mode, STAND_IN_RUNS: runs },
    restart: FAST,
    ...options,
  });
  const events = record(census);
  return { census, events };
}

const names = (events) => events.map((e) => e.name);
const count = (events, name) => events.filter((e) => e.name === name).length;

const cases = [
  {
    mode: 'chunks',
    what: 'lines split across chunks, and two in one chunk',
    done: (ev) => count(ev, 'snapshot') === 3,
    check: (ev) => assert.deepEqual(names(ev),
      ['snapshot', 'inputStarted', 'snapshot', 'inputStopped', 'snapshot', 'inputStarted']),
  },
  {
    mode: 'malformed',
    what: 'a malformed line between two good ones',
    done: (ev) => count(ev, 'snapshot') === 2,
    check: (ev) => {
      assert.deepEqual(names(ev), ['snapshot', 'error', 'snapshot', 'inputStarted']);
      const { arg } = ev[1];
      assert.equal(arg.code, 'BAD_LINE');
      assert.match(arg.message, /process 0 has members/);
      assert.equal(arg.line, '{"supported":true,"processes":[{"pid":"4242"}]}');
    },
  },
  {
    mode: 'too-long',
    what: 'a line past the bound, then a good one',
    done: (ev) => count(ev, 'snapshot') === 2,
    check: (ev) => {
      assert.deepEqual(names(ev), ['snapshot', 'error', 'snapshot', 'inputStarted']);
      assert.equal(ev[1].arg.code, 'LINE_TOO_LONG');
    },
  },
  {
    mode: 'exit-1',
    what: 'a reporter that always exits 1: backoff, then give up',
    done: (ev) => count(ev, 'error') === 1,
    check: (ev, census) => {
      assert.deepEqual(names(ev), ['exit', 'exit', 'exit', 'exit', 'error']);
      assert.deepEqual(ev[0].arg, {
        code: 1, signal: null, stale: false,
        stderr: 'audio-census: cannot connect to the audio server: Too many open files',
      });
      assert.equal(ev[4].arg.code, 'GAVE_UP');
      assert.match(ev[4].arg.message, /Too many open files/);
      assert.equal(census.pid, undefined);
    },
  },
  {
    mode: 'signal',
    what: 'a reporter killed by a signal is restarted',
    done: (ev) => count(ev, 'snapshot') >= 2,
    check: (ev) => {
      assert.deepEqual(names(ev).slice(0, 3), ['snapshot', 'exit', 'snapshot']);
      assert.equal(ev[1].arg.signal, 'SIGKILL');
    },
  },
  {
    mode: 'exit-0',
    what: 'a zero exit the host did not ask for counts as unexpected',
    done: (ev) => count(ev, 'exit') >= 2,
    check: (ev) => assert.deepEqual(ev.find((e) => e.name === 'exit').arg.code, 0),
  },
  {
    mode: 'silent',
    what: 'a reporter that goes silent is stale and restarted',
    options: { staleAfterMs: 300 },
    done: (ev) => count(ev, 'exit') >= 2,
    check: (ev) => {
      assert.deepEqual(names(ev).slice(0, 4), ['stale', 'exit', 'stale', 'exit']);
      assert.deepEqual([ev[1].arg.signal, ev[1].arg.stale], ['SIGKILL', true]);
    },
  },
  {
    mode: 'restarts-recording',
    what: 'a restart alone fires no input events',
    done: (ev) => count(ev, 'snapshot') >= 3,
    check: (ev) => {
      assert.equal(count(ev, 'exit'), 1);
      assert.equal(count(ev, 'inputStarted'), 1);
      assert.equal(count(ev, 'inputStopped'), 0);
    },
  },
];

for (const c of cases) {
  test(`stand-in ${c.mode}: ${c.what}`, async () => {
    const { census, events } = standIn(c.mode, c.options);
    try {
      await until(() => c.done(events), c.what);
      c.check(events, census);
    } finally {
      await census.stop();
    }
  });
}

test('backoff doubles between restarts, up to its bound', async () => {
  const { census, events } = standIn('exit-1', {
    restart: { initialDelayMs: 100, maxDelayMs: 250, maxExits: 5, windowMs: 60000 },
  });
  const times = [];
  census.on('exit', () => times.push(Date.now()));
  try {
    await until(() => count(events, 'error') === 1, 'giving up');
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    // 100, 200, 250, 250 ms and the reporter's start-up time each.
    assert.equal(gaps.length, 4);
    for (const [gap, least] of gaps.map((g, i) => [g, [100, 200, 250, 250][i]])) {
      assert.ok(gap >= least && gap < least + 2000, `gaps ${gaps}`);
    }
  } finally {
    await census.stop();
  }
});

test('stop() kills a reporter that ignores its input closing, and resolves', async () => {
  const { census, events } = standIn('deaf', { killAfterMs: 300 });
  await until(() => count(events, 'snapshot') >= 1, 'a line');
  const { pid } = census;
  const started = Date.now();
  assert.deepEqual(await census.stop(), { code: null, signal: 'SIGKILL' });
  assert.ok(Date.now() - started >= 300);
  assert.ok(!alive(pid));
  assert.equal(count(events, 'exit'), 0, 'an asked-for end is no exit event');
});

test('stop() of a well-behaved reporter: status 0, at once, twice the same', async () => {
  const { census, events } = standIn('normal');
  await until(() => count(events, 'snapshot') >= 1, 'a line');
  const first = census.stop();
  assert.equal(census.stop(), first);
  assert.deepEqual(await first, { code: 0, signal: null });
});

test('stop() during a backoff wait resolves at once and nothing restarts', async () => {
  const { census, events } = standIn('exit-1', {
    restart: { initialDelayMs: 5000, maxDelayMs: 5000, maxExits: 5, windowMs: 60000 },
  });
  await until(() => count(events, 'exit') === 1, 'the first exit');
  const started = Date.now();
  await census.stop();
  assert.ok(Date.now() - started < 1000);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(names(events), ['exit']);
  assert.equal(census.pid, undefined);
});

test('a missing or non-executable binary is one clear error', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'census-node-'));
  const plain = path.join(dir, 'not-executable');
  fs.writeFileSync(plain, '#!/bin/sh\n');
  for (const binary of [path.join(dir, 'missing'), plain]) {
    await t.test(binary, async () => {
      const census = startCensus({ binary, restart: FAST });
      const events = record(census);
      await until(() => events.length > 0, 'an event');
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(names(events), ['error']);
      assert.equal(events[0].arg.code, 'CANNOT_START');
      assert.equal(census.state, 'gaveUp');
      assert.ok(events[0].arg.message.includes(binary), events[0].arg.message);
      assert.deepEqual(await census.stop(), { code: null, signal: null });
    });
  }
});

test('the async iterator gives a slow reader the newest snapshot and ends on stop()', async () => {
  const { census, events } = standIn('chunks');
  const early = census[Symbol.asyncIterator]();
  await until(() => count(events, 'snapshot') === 3, 'three lines');
  const late = census[Symbol.asyncIterator]();
  assert.equal((await early.next()).value, census.lastSnapshot, 'the newest, not the first');
  const [earlyEnd, lateEnd] = [early.next(), late.next()];
  await census.stop();
  // Nothing queued: the early reader had taken the newest, the late one began after it.
  assert.deepEqual(await earlyEnd, { value: undefined, done: true });
  assert.deepEqual(await lateEnd, { value: undefined, done: true });
  const after = await census[Symbol.asyncIterator]().next();
  assert.equal(after.done, true);
});

test('options are checked at once, each wrong one named', () => {
  const wrong = [
    [{}, /options.binary/],
    [undefined, /options.binary/],
    [{ binary: STAND_IN, staleAfterMs: -1 }, /options.staleAfterMs/],
    [{ binary: STAND_IN, staleAfterMs: 2 ** 31 }, /options.staleAfterMs .*at most/],
    [{ binary: STAND_IN, killAfterMs: '2000' }, /options.killAfterMs/],
    [{ binary: STAND_IN, maxLineBytes: 1.5 }, /options.maxLineBytes is a whole number/],
    [{ binary: STAND_IN, restart: 'yes' }, /options.restart/],
    [{ binary: STAND_IN, restart: { initialDelayMs: -5, maxExits: 'a' } }, /options.restart.initialDelayMs/],
    [{ binary: STAND_IN, restart: { maxExits: 'a' } }, /options.restart.maxExits/],
    [{ binary: STAND_IN, restart: { maxExits: 0 } }, /options.restart.maxExits/],
    [{ binary: STAND_IN, restart: { initialDelayMs: 5000, maxDelayMs: 100 } }, /maxDelayMs .* below initialDelayMs/],
    [{ binary: STAND_IN, restart: { maxExit: 3 } }, /options.restart.maxExit is not an option/],
    [{ binary: STAND_IN, staleAfter: 100 }, /options.staleAfter is not an option/],
    [{ binary: STAND_IN, env: 'PATH=/bin' }, /options.env/],
    [{ binary: STAND_IN, signal: {} }, /options.signal/],
  ];
  for (const [options, message] of wrong) {
    assert.throws(() => startCensus(options), (error) => error instanceof TypeError && message.test(error.message),
      JSON.stringify(options));
  }
});

// A tray's three looks, from state and lastSnapshot alone.
function trayLook(census) {
  if (census.state === 'stopped' || census.state === 'gaveUp' || census.lastSnapshot === null) return 'not running';
  return census.lastSnapshot.processes.some((p) => p.isRunningInput) ? 'running input' : 'idle';
}

test('state and lastSnapshot tell a tray "running input", "idle" and "not running"', async () => {
  for (const [mode, look] of [['recording', 'running input'], ['normal', 'idle']]) {
    const { census, events } = standIn(mode);
    await until(() => count(events, 'snapshot') >= 1, 'a line');
    assert.equal(census.state, 'running');
    assert.equal(trayLook(census), look);
    await census.stop();
    assert.equal(census.state, 'stopped');
    assert.equal(trayLook(census), 'not running');
  }
});

test('started and state follow the reporter through a restart', async () => {
  const { census } = standIn('restarts-recording', {
    restart: { initialDelayMs: 300, maxDelayMs: 300, maxExits: 4, windowMs: 60000 },
  });
  const events = record(census, { lifecycle: true });
  try {
    await until(() => count(events, 'exit') === 1, 'the first exit');
    // In backoff the last snapshot is kept, and nothing says input stopped.
    assert.equal(census.state, 'backoff');
    assert.equal(census.lastSnapshot.processes[0].pid, 4242);
    await until(() => count(events, 'started') === 2 && census.state === 'running', 'the second run');
    const lifecycle = events.filter((e) => ['started', 'state', 'exit', 'inputStopped'].includes(e.name))
      .map((e) => (e.name === 'state' ? e.arg : e.name));
    assert.deepEqual(lifecycle, ['started', 'running', 'exit', 'backoff', 'starting', 'started', 'running']);
    assert.equal(events.filter((e) => e.name === 'started')[1].arg.pid, census.pid);
  } finally {
    await census.stop();
  }
});

// Every way a census ends, from a recorder running input: the tray clears.
const ends = [
  { how: 'stop()', mode: 'recording', end: ({ census }) => census.stop(), state: 'stopped' },
  { how: 'the signal aborted', mode: 'recording', end: ({ controller }) => controller.abort(), state: 'stopped' },
  { how: 'giving up', mode: 'recording-then-exit', end: () => {}, state: 'gaveUp', error: 'GAVE_UP' },
  { how: 'an exit with restart: false', mode: 'recording-then-exit', options: { restart: false }, end: () => {},
    state: 'gaveUp', error: 'EXITED' },
];
for (const c of ends) {
  test(`when the census ends by ${c.how}, what was running input stops`, async () => {
    const controller = new AbortController();
    const { census, events } = standIn(c.mode, { signal: controller.signal, ...c.options });
    try {
      await until(() => count(events, 'inputStarted') === 1, 'a recorder');
      await c.end({ census, controller });
      await until(() => census.state === c.state, c.state);
      await until(() => count(events, 'inputStopped') === 1, 'inputStopped');
      assert.equal(events.filter((e) => e.name === 'inputStopped')[0].arg.pid, 4242);
      assert.equal(census.lastSnapshot, null);
      assert.equal(trayLook(census), 'not running');
      if (c.error) assert.equal(census.lastError.code, c.error);
      // Nothing more comes: no second inputStopped, no restart.
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(count(events, 'inputStopped'), 1);
      assert.equal(census.pid, undefined);
    } finally {
      await census.stop();
      assert.equal(census.state, 'stopped');
    }
  });
}

test('a signal aborted before the start starts nothing', async () => {
  const census = startCensus({ binary: STAND_IN, signal: AbortSignal.abort() });
  const events = record(census, { lifecycle: true });
  assert.equal(census.state, 'stopped');
  assert.equal(census.pid, undefined);
  assert.deepEqual(await census.stop(), { code: null, signal: null });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(events, []);
});

test('restart() starts a census that gave up, and only such a one', async () => {
  const { census } = standIn('fails-then-works');
  const events = record(census, { lifecycle: true });
  try {
    await until(() => census.state === 'gaveUp', 'giving up');
    assert.equal(census.lastError.code, 'GAVE_UP');
    assert.equal(census.restart(), true);
    await until(() => census.state === 'running', 'the run after restart()');
    assert.equal(count(events, 'snapshot'), 1);
    assert.equal(census.restart(), false, 'a running census');
  } finally {
    await census.stop();
  }
  assert.equal(census.restart(), false, 'a stopped census');
  assert.equal(census.state, 'stopped');
});
