'use strict';

const fs = require('node:fs');
const path = require('node:path');

const STAND_IN = path.join(__dirname, 'fixtures', 'stand-in');
const EVENTS = ['snapshot', 'inputStarted', 'inputStopped', 'exit', 'stale', 'error'];
const LIFECYCLE = ['started', 'state'];

/**
 * Every event of a census, in order, as {name, arg}; with `lifecycle`,
 * 'started' and 'state' too.
 */
function record(census, { lifecycle = false } = {}) {
  const events = [];
  for (const name of lifecycle ? [...EVENTS, ...LIFECYCLE] : EVENTS) {
    census.on(name, (arg) => events.push({ name, arg }));
  }
  return events;
}

/** Waits until check() is true; generous bounds, these are not timings. */
async function until(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

/** Whether a process is there and not a zombie waiting to be reaped. */
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

module.exports = { STAND_IN, record, until, alive };

/** A real reporter for the tests that need one, or why there is none. */
function realReporter() {
  const binary = process.env.AUDIO_CENSUS;
  if (!binary) return { skip: 'AUDIO_CENSUS names no built reporter (ctest sets it)' };
  return { binary };
}

module.exports.realReporter = realReporter;
