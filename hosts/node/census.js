'use strict';

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { LineSplitter, DEFAULT_MAX_LINE_BYTES } = require('./lines');
const { parseSnapshot, inputChanges } = require('./snapshot');

const STDERR_KEPT_BYTES = 4096;
const LINE_SHOWN_BYTES = 200;
const DEFAULT_RESTART = {
  initialDelayMs: 1000,
  maxDelayMs: 30000,
  maxExits: 5,
  windowMs: 60000,
};

class CensusError extends Error {
  constructor(code, message, extra) {
    super(message);
    this.name = 'CensusError';
    this.code = code;
    Object.assign(this, extra);
  }
}

const OPTIONS = new Set(['binary', 'restart', 'staleAfterMs', 'killAfterMs', 'maxLineBytes', 'env', 'signal']);
// setTimeout fires at once for anything longer.
const MAX_TIMER_MS = 2 ** 31 - 1;

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function unknownKeys(object, known, prefix) {
  for (const key of Object.keys(object)) {
    if (!known.has(key)) throw new TypeError(`${prefix}${key} is not an option`);
  }
}

// A whole number of milliseconds or bytes above 0; `limit` bounds it.
function positive(value, fallback, name, { integer = false, limit = Infinity } = {}) {
  if (value === undefined) return fallback;
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0 ||
      (integer && !Number.isInteger(value)) || value > limit) {
    const what = integer ? 'a whole number above 0' : 'a number above 0';
    throw new TypeError(`options.${name} is ${what}${limit < Infinity ? ` and at most ${limit}` : ''}, not ${String(value)}`);
  }
  return value;
}

function restartPolicy(option) {
  if (option === undefined || option === true) return { ...DEFAULT_RESTART };
  if (option === false) return null;
  if (!isPlainObject(option)) throw new TypeError('options.restart is a boolean or an object');
  unknownKeys(option, new Set(Object.keys(DEFAULT_RESTART)), 'options.restart.');
  const ms = { limit: MAX_TIMER_MS };
  const policy = {
    initialDelayMs: positive(option.initialDelayMs, DEFAULT_RESTART.initialDelayMs, 'restart.initialDelayMs', ms),
    maxDelayMs: positive(option.maxDelayMs, DEFAULT_RESTART.maxDelayMs, 'restart.maxDelayMs', ms),
    maxExits: positive(option.maxExits, DEFAULT_RESTART.maxExits, 'restart.maxExits', { integer: true }),
    windowMs: positive(option.windowMs, DEFAULT_RESTART.windowMs, 'restart.windowMs'),
  };
  if (policy.maxDelayMs < policy.initialDelayMs) {
    throw new TypeError(`options.restart.maxDelayMs (${policy.maxDelayMs}) is below initialDelayMs (${policy.initialDelayMs})`);
  }
  return policy;
}

function abortSignal(signal) {
  if (signal === undefined) return null;
  if (typeof signal !== 'object' || signal === null || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function') {
    throw new TypeError('options.signal is an AbortSignal');
  }
  return signal;
}

function lastLine(bytes) {
  const lines = bytes.toString('utf8').split('\n').filter((l) => l.trim() !== '');
  return lines.length ? lines[lines.length - 1] : '';
}

/**
 * One supervised reporter. Events: 'snapshot', 'inputStarted',
 * 'inputStopped', 'started', 'state', 'exit', 'stale', 'error'.
 */
class Census extends EventEmitter {
  constructor(options) {
    super();
    if (!isPlainObject(options) || typeof options.binary !== 'string' || options.binary === '') {
      throw new TypeError('options.binary is the path of the audio-census executable');
    }
    unknownKeys(options, OPTIONS, 'options.');
    if (options.env !== undefined && !isPlainObject(options.env)) {
      throw new TypeError('options.env is an object of environment variables');
    }
    this.binary = options.binary;
    this.env = options.env;
    this.policy = restartPolicy(options.restart);
    this.staleAfterMs = positive(options.staleAfterMs, 6500, 'staleAfterMs', { limit: MAX_TIMER_MS });
    this.killAfterMs = positive(options.killAfterMs, 2000, 'killAfterMs', { limit: MAX_TIMER_MS });
    this.maxLineBytes = positive(options.maxLineBytes, DEFAULT_MAX_LINE_BYTES, 'maxLineBytes', { integer: true });
    this.signal = abortSignal(options.signal);

    this.child = null;
    this.state = 'starting';
    this.lastSnapshot = null; // kept across restarts, so a restart alone fires nothing
    this.lastError = null;
    this.exits = []; // times of unexpected exits within the window
    this.delayMs = 0;
    this.restartTimer = null;
    this.staleTimer = null;
    this.referenced = true;
    this.stopping = null; // the promise stop() returned
    this.ended = false;
    this.waiters = new Set(); // async iterators
    this.onAbort = null;
    if (this.signal) {
      if (this.signal.aborted) {
        this.stop();
        return;
      }
      this.onAbort = () => this.stop();
      this.signal.addEventListener('abort', this.onAbort, { once: true });
    }
    this.start();
  }

  /** The pid of the running reporter, or undefined. */
  get pid() {
    return this.child ? this.child.pid : undefined;
  }

  // Errors never throw out of the event loop: with no listener they are kept
  // in lastError instead of crashing the host, as EventEmitter would.
  emit(event, ...args) {
    if (event === 'error') {
      this.lastError = args[0];
      if (this.listenerCount('error') === 0) return false;
    }
    return super.emit(event, ...args);
  }

  setState(state) {
    if (this.state === state) return;
    this.state = state;
    this.emit('state', state);
  }

  start() {
    this.restartTimer = null;
    this.setState('starting');
    const child = spawn(this.binary, [], {
      stdio: ['pipe', 'pipe', 'pipe'],
      // A process group of its own: a terminal's Ctrl-C reaches the host,
      // which then ends the reporter by closing its input.
      detached: true,
      env: this.env,
    });
    this.child = child;
    const run = { child, stderr: Buffer.alloc(0), startedAt: Date.now(), failed: false, staled: false };
    const splitter = new LineSplitter(
      (line) => this.onLine(run, line),
      () => this.emit('error', new CensusError('LINE_TOO_LONG',
        `audio-census wrote a line longer than ${this.maxLineBytes} bytes`)),
      this.maxLineBytes,
    );
    child.stdout.on('data', (chunk) => splitter.push(chunk));
    child.stderr.on('data', (chunk) => {
      run.stderr = Buffer.concat([run.stderr, chunk]);
      if (run.stderr.length > STDERR_KEPT_BYTES) run.stderr = run.stderr.subarray(-STDERR_KEPT_BYTES);
    });
    // The reporter may be gone before it reads or when it is told to stop.
    child.stdin.on('error', () => {});
    child.on('spawn', () => {
      if (this.child === run.child && !this.ended) this.emit('started', { pid: child.pid });
    });
    child.on('error', (error) => this.onSpawnError(run, error));
    child.on('close', (code, signal) => this.onClose(run, code, signal));
    if (!this.referenced) this.unrefChild(child);
    this.armStale(run);
  }

  onLine(run, line) {
    if (this.child !== run.child) return;
    this.armStale(run);
    let snapshot;
    try {
      snapshot = parseSnapshot(line.toString('utf8'));
    } catch (fault) {
      this.emit('error', new CensusError('BAD_LINE', `audio-census wrote a line of the wrong form: ${fault.message}`,
        { line: line.subarray(0, LINE_SHOWN_BYTES).toString('utf8') }));
      return;
    }
    const { started, stopped } = inputChanges(this.lastSnapshot, snapshot);
    this.lastSnapshot = snapshot;
    this.setState('running');
    for (const waiter of this.waiters) waiter.offer(snapshot);
    this.emit('snapshot', snapshot);
    for (const process of started) this.emit('inputStarted', process);
    for (const process of stopped) this.emit('inputStopped', process);
  }

  armStale(run) {
    clearTimeout(this.staleTimer);
    this.staleTimer = setTimeout(() => {
      this.staleTimer = null;
      if (this.child !== run.child || this.stopping) return;
      run.staled = true;
      this.emit('stale', { pid: run.child.pid, afterMs: this.staleAfterMs });
      // Silent for this long, it is not listening either: no polite ending.
      run.child.kill('SIGKILL');
    }, this.staleAfterMs);
    if (!this.referenced) this.staleTimer.unref();
  }

  onSpawnError(run, error) {
    if (run.failed) return;
    run.failed = true;
    clearTimeout(this.staleTimer);
    this.child = null;
    // A binary that is missing or cannot be run will not become runnable by
    // retrying: one clear error, and the census ends.
    this.end('gaveUp', new CensusError('CANNOT_START',
      `cannot start audio-census at ${this.binary}: ${error.message}`, { cause: error }));
  }

  onClose(run, code, signal) {
    if (run.failed) return;
    run.failed = true;
    if (this.child === run.child) {
      this.child = null;
      clearTimeout(this.staleTimer);
      this.staleTimer = null;
    }
    if (this.stopping) return;
    this.emit('exit', { code, signal, stderr: lastLine(run.stderr), stale: run.staled });
    this.scheduleRestart(run);
  }

  scheduleRestart(run) {
    if (!this.policy) {
      this.end('gaveUp', new CensusError('EXITED', describeExit(run)));
      return;
    }
    const now = Date.now();
    this.exits = this.exits.filter((t) => now - t < this.policy.windowMs);
    this.exits.push(now);
    if (this.exits.length >= this.policy.maxExits) {
      this.end('gaveUp', new CensusError('GAVE_UP',
        `audio-census exited unexpectedly ${this.exits.length} times within ${this.policy.windowMs} ms; ` +
        `not restarting it (last: ${describeExit(run)})`));
      return;
    }
    // A run that outlived the window was healthy: the next delay starts over.
    const healthy = now - run.startedAt >= this.policy.windowMs;
    this.delayMs = healthy || this.delayMs === 0
      ? this.policy.initialDelayMs
      : Math.min(this.delayMs * 2, this.policy.maxDelayMs);
    this.setState('backoff');
    this.restartTimer = setTimeout(() => this.start(), this.delayMs);
    if (!this.referenced) this.restartTimer.unref();
  }

  // The census ends: nothing is known to run input any more, so a host's
  // indicator clears with the synthetic inputStopped events.
  end(state, error) {
    if (this.ended) return;
    this.ended = true;
    clearTimeout(this.restartTimer);
    clearTimeout(this.staleTimer);
    this.restartTimer = null;
    this.staleTimer = null;
    const last = this.lastSnapshot;
    this.lastSnapshot = null;
    this.setState(state);
    for (const waiter of this.waiters) waiter.finish();
    this.waiters.clear();
    if (error) this.emit('error', error);
    if (last) {
      for (const process of inputChanges(last, { supported: last.supported, processes: [] }).stopped) {
        this.emit('inputStopped', process);
      }
    }
  }

  /**
   * Starts a census that gave up (or could not start) again, with a fresh
   * count of exits. Whether it did: a running or stopped census is left as
   * it is.
   */
  restart() {
    if (this.state !== 'gaveUp') return false;
    this.ended = false;
    this.exits = [];
    this.delayMs = 0;
    this.start();
    return true;
  }

  /**
   * Closes the reporter's input and resolves with its exit once it has
   * ended; past killAfterMs it is killed. Nothing restarts after it.
   */
  stop() {
    if (this.stopping) return this.stopping;
    const child = this.child;
    if (this.onAbort) this.signal.removeEventListener('abort', this.onAbort);
    this.end('stopped');
    this.setState('stopped');
    if (!child) {
      this.stopping = Promise.resolve({ code: null, signal: null });
      return this.stopping;
    }
    this.stopping = new Promise((resolve) => {
      const killer = setTimeout(() => child.kill('SIGKILL'), this.killAfterMs);
      child.once('close', (code, signal) => {
        clearTimeout(killer);
        resolve({ code, signal });
      });
      child.stdin.end();
    });
    return this.stopping;
  }

  /** Lets the host exit while the census runs, as a timer's unref() does. */
  unref() {
    this.referenced = false;
    if (this.child) this.unrefChild(this.child);
    if (this.staleTimer) this.staleTimer.unref();
    if (this.restartTimer) this.restartTimer.unref();
    return this;
  }

  ref() {
    this.referenced = true;
    if (this.child) {
      this.child.ref();
      for (const stream of [this.child.stdin, this.child.stdout, this.child.stderr]) stream.ref?.();
    }
    if (this.staleTimer) this.staleTimer.ref();
    if (this.restartTimer) this.restartTimer.ref();
    return this;
  }

  unrefChild(child) {
    child.unref();
    for (const stream of [child.stdin, child.stdout, child.stderr]) stream.unref?.();
  }

  /** Snapshots as they come; a slow reader gets the newest, never a queue. */
  [Symbol.asyncIterator]() {
    let newest = null;
    let wake = null;
    let done = this.ended;
    const waiter = {
      offer(snapshot) {
        if (wake) {
          wake({ value: snapshot, done: false });
          wake = null;
        } else {
          newest = snapshot;
        }
      },
      finish() {
        done = true;
        if (wake) {
          wake({ value: undefined, done: true });
          wake = null;
        }
      },
    };
    if (!done) this.waiters.add(waiter);
    return {
      next: () => {
        if (newest) {
          const value = newest;
          newest = null;
          return Promise.resolve({ value, done: false });
        }
        if (done) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => { wake = resolve; });
      },
      return: () => {
        this.waiters.delete(waiter);
        waiter.finish();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
}

function describeExit(run) {
  const how = run.child.signalCode ? `killed by ${run.child.signalCode}` : `status ${run.child.exitCode}`;
  const said = lastLine(run.stderr);
  return said ? `${how}: ${said}` : how;
}

/** Starts the reporter at options.binary and supervises it. */
function startCensus(options) {
  return new Census(options);
}

module.exports = { Census, CensusError, startCensus };
