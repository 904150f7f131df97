'use strict';

// The report line's exact form, checked member by member: the same form the
// project's JSON Schema admits, with no dependency to read the schema.

const TOP_KEYS = ['supported', 'processes'];
const PROCESS_KEYS = ['pid', 'bundleId', 'path', 'isRunningInput'];
const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

function sameKeys(object, keys) {
  const own = Object.keys(object);
  return own.length === keys.length && own.every((key, i) => key === keys[i]);
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The first thing wrong with one process entry, or null. */
function processFault(entry) {
  if (!isObject(entry)) return 'is not an object';
  if (!sameKeys(entry, PROCESS_KEYS)) {
    return `has members ${JSON.stringify(Object.keys(entry))}, not ${JSON.stringify(PROCESS_KEYS)}`;
  }
  const { pid, bundleId, path, isRunningInput } = entry;
  if (!Number.isInteger(pid) || pid < INT32_MIN || pid > INT32_MAX) {
    return 'has a pid that is not a signed 32-bit integer';
  }
  if (typeof bundleId !== 'string') return 'has a bundleId that is not a string';
  if (typeof path !== 'string') return 'has a path that is not a string';
  if (typeof isRunningInput !== 'boolean') return 'has an isRunningInput that is not a boolean';
  return null;
}

/** The first thing wrong with a parsed line, or null. */
function snapshotFault(value) {
  if (!isObject(value)) return 'the line is not a JSON object';
  if (!sameKeys(value, TOP_KEYS)) {
    return `the line has members ${JSON.stringify(Object.keys(value))}, not ${JSON.stringify(TOP_KEYS)}`;
  }
  if (typeof value.supported !== 'boolean') return '"supported" is not a boolean';
  if (!Array.isArray(value.processes)) return '"processes" is not an array';
  if (!value.supported && value.processes.length > 0) {
    return '"processes" is not empty although "supported" is false';
  }
  for (let i = 0; i < value.processes.length; i++) {
    const fault = processFault(value.processes[i]);
    if (fault) return `process ${i} ${fault}`;
  }
  return null;
}

/**
 * Parses one report line (without its line feed) and checks its form.
 * Throws a TypeError that says what is wrong.
 */
function parseSnapshot(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch (error) {
    throw new TypeError(`the line is not JSON: ${error.message}`);
  }
  const fault = snapshotFault(value);
  if (fault) throw new TypeError(fault);
  return value;
}

// Entries with the same pid and path are one process (two Core Audio objects
// may share a pid); it runs input if any of its entries does.
function runningInput(snapshot) {
  const running = new Map();
  for (const entry of snapshot ? snapshot.processes : []) {
    const key = `${entry.pid}\0${entry.path}`;
    if (entry.isRunningInput && !running.has(key)) running.set(key, entry);
  }
  return running;
}

/**
 * The processes that started and stopped running input between two
 * snapshots; `before` may be null (nothing was running).
 */
function inputChanges(before, after) {
  const was = runningInput(before);
  const now = runningInput(after);
  return {
    started: [...now].filter(([key]) => !was.has(key)).map(([, entry]) => entry),
    stopped: [...was].filter(([key]) => !now.has(key)).map(([, entry]) => entry),
  };
}

module.exports = { parseSnapshot, inputChanges };
