// Self-contained: no @types/node needed. At run time Census is an
// EventEmitter of node:events; the class below declares what it has of one,
// so that with @types/node a Census is also a NodeJS.EventEmitter (for
// events.once and events.on).

/** One process the audio system lists as an audio client. */
export interface AudioProcess {
  /** Process id, a signed 32-bit integer; on macOS two entries may share one. */
  pid: number;
  /** Application identifier; "" when there is none. */
  bundleId: string;
  /** Executable path; "" when it cannot be read. */
  path: string;
  /** Whether the process runs audio input; also true when that could not be read. */
  isRunningInput: boolean;
}

/** One report line. */
export interface Snapshot {
  /** Whether the system offers the list of audio processes at all. */
  supported: boolean;
  /** The audio clients, in the audio system's order; empty when unsupported. */
  processes: AudioProcess[];
}

export interface RestartPolicy {
  /** First delay before a restart, doubling after each unexpected exit. Default 1000. */
  initialDelayMs?: number;
  /** Longest delay. Default 30000. */
  maxDelayMs?: number;
  /** Unexpected exits within windowMs that make the census give up. Default 5. */
  maxExits?: number;
  /** Default 60000. */
  windowMs?: number;
}

export interface CensusOptions {
  /** Path of the audio-census executable to run. */
  binary: string;
  /** Restart after an unexpected exit (default true), or how. */
  restart?: boolean | RestartPolicy;
  /** No line for this long: 'stale', and the reporter is restarted. Default 6500. */
  staleAfterMs?: number;
  /** How long stop() waits after closing the reporter's input before killing it. Default 2000. */
  killAfterMs?: number;
  /** Longest line accepted, in bytes. Default 1 MiB. */
  maxLineBytes?: number;
  /** The reporter's environment. Default process.env. */
  env?: Record<string, string | undefined>;
  /** Aborting it stops the census, as stop() does. */
  signal?: AbortSignalLike;
}

/** An AbortSignal (the DOM's or Node's), as much of it as the census uses. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/**
 * - `starting`: a reporter was started and has written no line yet;
 * - `running`: its lines arrive;
 * - `backoff`: it exited unexpectedly and is started again after a delay;
 *   `lastSnapshot` is kept meanwhile;
 * - `gaveUp`: the census ended on its own (`GAVE_UP`, `CANNOT_START`, or
 *   `EXITED` with `restart: false`); `restart()` starts it again;
 * - `stopped`: `stop()` was called or the signal aborted; final.
 */
export type CensusState = 'starting' | 'running' | 'backoff' | 'gaveUp' | 'stopped';

export type CensusErrorCode = 'BAD_LINE' | 'LINE_TOO_LONG' | 'CANNOT_START' | 'EXITED' | 'GAVE_UP';

export class CensusError extends Error {
  readonly name: 'CensusError';
  readonly code: CensusErrorCode;
  /** BAD_LINE: the first 200 bytes of the line. */
  readonly line?: string;
  constructor(code: CensusErrorCode, message: string, extra?: object);
}

export interface ExitInfo {
  code: number | null;
  signal: string | null;
  /** The last line the reporter wrote on standard error, or "". */
  stderr: string;
  /** Whether the census killed it for going silent. */
  stale: boolean;
}

export interface StaleInfo {
  pid: number;
  afterMs: number;
}

export interface StartedInfo {
  /** The new reporter's pid. */
  pid: number;
}

export interface StopResult {
  /** 0 for a reporter that ended as asked; null if none was running. */
  code: number | null;
  signal: string | null;
}

type Listener = (...args: any[]) => void;

/** What a Census has of node:events' EventEmitter. */
declare class EventEmitter {
  addListener(event: string | symbol, listener: Listener): this;
  on(event: string | symbol, listener: Listener): this;
  once(event: string | symbol, listener: Listener): this;
  prependListener(event: string | symbol, listener: Listener): this;
  prependOnceListener(event: string | symbol, listener: Listener): this;
  removeListener(event: string | symbol, listener: Listener): this;
  off(event: string | symbol, listener: Listener): this;
  removeAllListeners(event?: string | symbol): this;
  setMaxListeners(n: number): this;
  getMaxListeners(): number;
  listeners(event: string | symbol): Function[];
  rawListeners(event: string | symbol): Function[];
  emit(event: string | symbol, ...args: any[]): boolean;
  listenerCount(event: string | symbol, listener?: Function): number;
  eventNames(): Array<string | symbol>;
}

/** Each event with what its listeners receive. */
export interface CensusEvents {
  snapshot: [snapshot: Snapshot];
  inputStarted: [process: AudioProcess];
  inputStopped: [process: AudioProcess];
  started: [info: StartedInfo];
  state: [state: CensusState];
  exit: [exit: ExitInfo];
  stale: [info: StaleInfo];
  error: [error: CensusError];
}

export class Census extends EventEmitter implements AsyncIterable<Snapshot> {
  constructor(options: CensusOptions);
  /** The running reporter's pid, or undefined. */
  readonly pid: number | undefined;
  /** Where the census is in its life. */
  readonly state: CensusState;
  /** The newest valid snapshot: kept across restarts, null once the census has ended. */
  readonly lastSnapshot: Snapshot | null;
  /** The newest error, whether or not an 'error' listener took it. */
  readonly lastError: CensusError | null;
  stop(): Promise<StopResult>;
  /** Starts a census in state 'gaveUp' again; false (and nothing done) in any other state. */
  restart(): boolean;
  unref(): this;
  ref(): this;
  [Symbol.asyncIterator](): AsyncIterableIterator<Snapshot>;

  addListener<E extends keyof CensusEvents>(event: E, listener: (...args: CensusEvents[E]) => void): this;
  on<E extends keyof CensusEvents>(event: E, listener: (...args: CensusEvents[E]) => void): this;
  once<E extends keyof CensusEvents>(event: E, listener: (...args: CensusEvents[E]) => void): this;
  prependListener<E extends keyof CensusEvents>(event: E, listener: (...args: CensusEvents[E]) => void): this;
  prependOnceListener<E extends keyof CensusEvents>(event: E, listener: (...args: CensusEvents[E]) => void): this;
  removeListener<E extends keyof CensusEvents>(event: E, listener: (...args: CensusEvents[E]) => void): this;
  off<E extends keyof CensusEvents>(event: E, listener: (...args: CensusEvents[E]) => void): this;
  emit<E extends keyof CensusEvents>(event: E, ...args: CensusEvents[E]): boolean;
}

/** Starts the reporter and supervises it. */
export function startCensus(options: CensusOptions): Census;

/** Parses one line (without its line feed); throws a TypeError saying what is wrong. */
export function parseSnapshot(line: string): Snapshot;

/** The processes (keyed by pid and path) that started and stopped running input. */
export function inputChanges(
  before: Snapshot | null,
  after: Snapshot,
): { started: AudioProcess[]; stopped: AudioProcess[] };
