// Self-contained: no @types/node needed. At run time Census is an
// EventEmitter of node:events.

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
}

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

export interface StopResult {
  /** 0 for a reporter that ended as asked; null if none was running. */
  code: number | null;
  signal: string | null;
}

export class Census implements AsyncIterable<Snapshot> {
  constructor(options: CensusOptions);
  /** The running reporter's pid, or undefined. */
  readonly pid: number | undefined;
  /** The newest valid snapshot, kept across restarts. */
  readonly lastSnapshot: Snapshot | null;
  /** The newest error, whether or not an 'error' listener took it. */
  readonly lastError: CensusError | null;
  stop(): Promise<StopResult>;
  unref(): this;
  ref(): this;
  [Symbol.asyncIterator](): AsyncIterableIterator<Snapshot>;

  on(event: 'snapshot', listener: (snapshot: Snapshot) => void): this;
  on(event: 'inputStarted' | 'inputStopped', listener: (process: AudioProcess) => void): this;
  on(event: 'exit', listener: (exit: ExitInfo) => void): this;
  on(event: 'stale', listener: (info: StaleInfo) => void): this;
  on(event: 'error', listener: (error: CensusError) => void): this;
  once(event: 'snapshot', listener: (snapshot: Snapshot) => void): this;
  once(event: 'inputStarted' | 'inputStopped', listener: (process: AudioProcess) => void): this;
  once(event: 'exit', listener: (exit: ExitInfo) => void): this;
  once(event: 'stale', listener: (info: StaleInfo) => void): this;
  once(event: 'error', listener: (error: CensusError) => void): this;
  off(event: 'snapshot', listener: (snapshot: Snapshot) => void): this;
  off(event: 'inputStarted' | 'inputStopped', listener: (process: AudioProcess) => void): this;
  off(event: 'exit', listener: (exit: ExitInfo) => void): this;
  off(event: 'stale', listener: (info: StaleInfo) => void): this;
  off(event: 'error', listener: (error: CensusError) => void): this;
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
