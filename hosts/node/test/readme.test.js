'use strict';
// The README's quick starts, extracted and run as written against a
// stand-in reporter (only the binary's path is changed), so that they cannot
// break again; the TypeScript one is type-checked.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { STAND_IN, until } = require('./helpers');

const PACKAGE = path.join(__dirname, '..');
const README = fs.readFileSync(path.join(PACKAGE, 'README.md'), 'utf8');
const BINARY = "'/usr/bin/audio-census'";

function quickStarts() {
  const found = {};
  for (const [, kind, code] of README.matchAll(/<!-- quick-start: (\w+) -->\n```\w+\n([\s\S]*?)```/g)) {
    found[kind] = code;
  }
  return found;
}

// A host's project with the package installed in it, as npm links a folder.
function project() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'census-readme-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(dir, 'node_modules', 'audio-census'));
  return dir;
}

test('the README has its three quick starts, each naming the binary', () => {
  const found = quickStarts();
  assert.deepEqual(Object.keys(found).sort(), ['commonjs', 'module', 'typescript']);
  for (const code of Object.values(found)) assert.ok(code.includes(BINARY));
});

for (const [kind, file] of [['commonjs', 'quick-start.cjs'], ['module', 'quick-start.mjs']]) {
  test(`the ${kind} quick start runs as written, and stops on Ctrl-C`, async () => {
    const dir = project();
    fs.writeFileSync(path.join(dir, file), quickStarts()[kind].replace(BINARY, JSON.stringify(STAND_IN)));
    const host = spawn(process.execPath, [file], {
      cwd: dir, env: { ...process.env, STAND_IN: 'recording' }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    host.stdout.on('data', (chunk) => { output += chunk; });
    host.stderr.on('data', (chunk) => { output += chunk; });
    const ended = new Promise((resolve) => host.on('close', (code, signal) => resolve({ code, signal })));
    await until(() => output.includes('uses the microphone'), `the ${kind} host's first line`);
    host.kill('SIGINT');
    assert.deepEqual(await ended, { code: 0, signal: null }, output);
    assert.deepEqual(output.trim().split('\n'), [
      'org.example.Recorder (pid 4242) uses the microphone',
      'pid 4242 stopped using it',
      'census stopped',
    ]);
  });
}

const found = (command) => spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;

test('the TypeScript quick start type-checks', { skip: !found('tsc') && 'no tsc (Debian: node-typescript)' }, () => {
  const dir = project();
  fs.writeFileSync(path.join(dir, 'quick-start.ts'), quickStarts().typescript);
  const config = { compilerOptions: { strict: true, noEmit: true, target: 'es2020', lib: ['es2020', 'dom'],
    module: 'commonjs', moduleResolution: 'node', types: [] }, files: ['quick-start.ts'] };
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(config));
  const result = spawnSync('tsc', ['-p', dir], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
