'use strict';
// The census from a host's side with the real reporter: the host dying, a
// host with no 'error' listener, and a real server with a real recorder.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const test = require('node:test');
const { startCensus } = require('..');
const { STAND_IN, record, until, alive, realReporter } = require('./helpers');

const HOST = path.join(__dirname, 'fixtures', 'host.js');
const PRIVATE_SERVER = path.join(__dirname, '..', '..', '..', 'tests', 'private_server.py');
const real = realReporter();

/** A child process and the JSON lines it prints. */
function child(command, args, options) {
  const proc = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], ...options });
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => lines.push(JSON.parse(line)));
  const ended = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
  return { proc, lines, ended };
}

const hostDeaths = [
  ['SIGKILLed', 'wait', (host) => host.proc.kill('SIGKILL'), { code: null, signal: 'SIGKILL' }],
  ['by an uncaught exception', 'throw', () => {}, { code: 1, signal: null }],
  ['at its natural end after unref()', 'unref', () => {}, { code: 0, signal: null }],
];
for (const [how, mode, kill, status] of hostDeaths) {
  test(`the reporter does not outlive a host that ends ${how}`, { skip: real.skip }, async () => {
    const host = child(process.execPath, [HOST, mode, real.binary], { stdio: ['ignore', 'pipe', 'ignore'] });
    await until(() => host.lines.length > 0, 'the first report');
    const reporter = host.lines[0].reporter;
    kill(host);
    assert.deepEqual(await host.ended, status);
    await until(() => !alive(reporter), 'the reporter to end', 1000);
  });
}

const noListener = [
  ['a malformed line', STAND_IN, 'BAD_LINE'],
  ['a missing binary', '/nonexistent/audio-census', 'CANNOT_START'],
];
for (const [what, binary, code] of noListener) {
  test(`a host with no 'error' listener survives ${what}`, async () => {
    const host = child(process.execPath, [HOST, 'no-error-listener', binary]);
    assert.deepEqual(await host.ended, { code: 0, signal: null });
    assert.deepEqual(host.lines.filter((l) => !l.reporter), [{ lastError: code }, { stopped: true }]);
  });
}

test('a real recorder on a private server starts and stops input', { skip: real.skip }, async () => {
  const server = child('python3', [PRIVATE_SERVER]);
  const ask = async (command) => {
    const answers = server.lines.length;
    server.proc.stdin.write(`${JSON.stringify(command)}\n`);
    await until(() => server.lines.length > answers, `the server helper to answer ${command}`);
    return server.lines[answers];
  };
  try {
    await until(() => server.lines.length > 0, 'the private server', 30000);
    const census = startCensus({ binary: real.binary, env: server.lines[0].env });
    const events = record(census);
    await until(() => events.some((e) => e.name === 'snapshot'), 'the first report');
    const { pid } = await ask(['spawn', 'pw-record', '-P', '{ application.id = "org.example.Recorder" }', '/dev/null']);
    await until(() => events.some((e) => e.name === 'inputStarted'), 'inputStarted');
    const started = events.find((e) => e.name === 'inputStarted').arg;
    assert.deepEqual([started.pid, started.bundleId], [pid, 'org.example.Recorder']);
    await ask(['stop', pid]);
    await until(() => events.some((e) => e.name === 'inputStopped'), 'inputStopped');
    assert.equal(events.find((e) => e.name === 'inputStopped').arg.pid, pid);

    const asked = Date.now();
    assert.deepEqual(await census.stop(), { code: 0, signal: null });
    assert.ok(Date.now() - asked < 1000, `stop() took ${Date.now() - asked} ms`);
    assert.deepEqual(events.filter((e) => ['error', 'exit', 'stale'].includes(e.name)), []);
  } finally {
    server.proc.stdin.end();
    await server.ended;
  }
});
