// Compiled, not run: a host's use of the package, checked against its types.
import { startCensus, parseSnapshot, inputChanges, CensusError } from '..';
import type { AudioProcess, Snapshot, ExitInfo, StopResult } from '..';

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
