// Compiled, not run: a host's use of the package, checked against its types.
import { once, on } from 'node:events';
import { startCensus, parseSnapshot, inputChanges, Census, CensusError } from '..';
import type { AudioProcess, Snapshot, ExitInfo, StopResult, CensusState, StartedInfo } from '..';

// A Census is an EventEmitter, for node:events' helpers too.
async function emitterHelpers(census: Census): Promise<number> {
  const emitter: NodeJS.EventEmitter = census;
  const [first] = await once(census, 'snapshot');
  for await (const [p] of on(census, 'inputStarted')) {
    console.log((p as AudioProcess).pid);
    break;
  }
  census.removeAllListeners('snapshot');
  return census.listenerCount('inputStopped') + emitter.getMaxListeners() + (first as Snapshot).processes.length;
}
void emitterHelpers;

function lifecycle(): void {
  const controller = new AbortController();
  const census = startCensus({ binary: '/opt/app/audio-census', signal: controller.signal });
  census.on('started', (info: StartedInfo) => console.log(info.pid));
  census.on('state', (state: CensusState) => console.log(state === 'gaveUp' && census.restart()));
  const state: CensusState = census.state;
  // @ts-expect-error no such state
  const wrong: typeof state = 'running input';
  // @ts-expect-error a state is no snapshot
  census.on('state', (s: Snapshot) => s.supported);
  // @ts-expect-error the signal is an AbortSignal
  startCensus({ binary: '/opt/app/audio-census', signal: 'abort' });
  controller.abort();
  void wrong;
}
void lifecycle;

async function host(): Promise<StopResult> {
  const census = startCensus({ binary: '/opt/app/audio-census', restart: { maxExits: 3 }, staleAfterMs: 5000 });
  census.on('inputStarted', (p: AudioProcess) => console.log(p.pid, p.path.length, p.isRunningInput));
  census.on('exit', (e: ExitInfo) => console.log(e.code, e.signal, e.stderr, e.stale));
  census.on('error', (e: CensusError) => console.log(e.code === 'BAD_LINE' ? e.line : e.message));
  // @ts-expect-error no such event
  census.on('snapshots', () => {});
  // @ts-expect-error a snapshot is no process
  census.on('snapshot', (p: AudioProcess) => p.pid);
  census.unref().ref();
  for await (const s of census) {
    const first: Snapshot = parseSnapshot(JSON.stringify(s));
    const { started, stopped } = inputChanges(null, first);
    console.log(started.length + stopped.length, census.pid, census.lastSnapshot?.supported);
    break;
  }
  // @ts-expect-error the binary is required
  startCensus({});
  return census.stop();
}
void host;
