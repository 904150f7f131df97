'use strict';
// The package as a host gets it: its types hold against the schema and a
// host's code, and its tarball installs offline and loads both ways.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');

const PACKAGE = path.join(__dirname, '..');
const REPO = path.join(PACKAGE, '..', '..');
const SCHEMA = JSON.parse(fs.readFileSync(path.join(REPO, 'schema', 'snapshot.schema.json'), 'utf8'));

const found = (command) => spawnSync('sh', ['-c', `command -v ${command}`]).status === 0;
const tempDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'census-node-'));

// One object literal per record, built from the schema's own members and
// types: a member added, dropped or retyped on either side fails to compile.
function schemaCheck() {
  const tsType = { integer: 'number', string: 'string', boolean: 'boolean', array: 'AudioProcess[]' };
  const sample = { integer: '0', string: '""', boolean: 'false', array: '[]' };
  const literal = (schema) => Object.entries(schema.properties)
    .map(([name, member]) => `${name}: ${sample[member.type]} as ${tsType[member.type]}`).join(', ');
  assert.deepEqual(SCHEMA.required, Object.keys(SCHEMA.properties));
  const item = SCHEMA.$defs.audioProcess;
  assert.deepEqual(item.required, Object.keys(item.properties));
  return `import type { AudioProcess, Snapshot } from ${JSON.stringify(path.join(PACKAGE, 'index'))};
type Exact<T, U> = [T] extends [U] ? ([U] extends [T] ? true : false) : false;
const process = { ${literal(item)} };
const snapshot = { ${literal(SCHEMA)} };
const processMatches: Exact<typeof process, AudioProcess> = true;
const snapshotMatches: Exact<typeof snapshot, Snapshot> = true;
void [processMatches, snapshotMatches];
`;
}

// tsc over some files, with no @types at all: the package's types stand alone.
function tsc(dir, files) {
  const config = { compilerOptions: { strict: true, noEmit: true, target: 'es2020', lib: ['es2020', 'dom'],
    module: 'commonjs', moduleResolution: 'node', types: [] }, files };
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(config));
  return spawnSync('tsc', ['-p', dir], { encoding: 'utf8' });
}

test('the types match the schema and a host\'s use of them', { skip: !found('tsc') && 'no tsc (Debian: node-typescript)' }, () => {
  const dir = tempDir();
  const check = path.join(dir, 'schema-check.ts');
  fs.writeFileSync(check, schemaCheck());
  const result = tsc(dir, [check, path.join(__dirname, 'types-use.ts'), path.join(__dirname, 'node-events.d.ts')]);
  assert.equal(result.status, 0, result.stdout + result.stderr);

  // And the check is worth something: a retyped member fails it.
  fs.writeFileSync(check, schemaCheck().replace('pid: 0 as number', 'pid: "" as string'));
  assert.notEqual(tsc(dir, [check]).status, 0, 'a retyped pid compiled');
});

test('npm pack installs offline into an empty project and loads from require and import',
  { skip: !found('npm') && 'no npm' }, () => {
    assert.equal(fs.readFileSync(path.join(PACKAGE, 'LICENSE'), 'utf8'),
      fs.readFileSync(path.join(REPO, 'LICENSE'), 'utf8'), 'the package carries the project\'s license');
    const dir = tempDir();
    const npm = (args, cwd) => execFileSync('npm', [...args, '--cache', path.join(dir, 'cache'), '--no-audit',
      '--no-fund', '--no-update-notifier'], { cwd, encoding: 'utf8', env: { ...process.env, npm_config_loglevel: 'error' } });
    const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', dir], PACKAGE));
    const { version, license } = JSON.parse(fs.readFileSync(path.join(PACKAGE, 'package.json'), 'utf8'));
    const cmake = fs.readFileSync(path.join(REPO, 'CMakeLists.txt'), 'utf8');
    assert.equal(version, /project\(audio-census VERSION (\S+)/.exec(cmake)[1], 'the project\'s version');
    assert.equal(license, 'MIT');
    assert.equal(packed[0].filename, `audio-census-${version}.tgz`);
    assert.deepEqual(packed[0].files.map((f) => f.path).sort(), ['LICENSE', 'README.md', 'census.js',
      'index.d.mts', 'index.d.ts', 'index.js', 'index.mjs', 'lines.js', 'package.json', 'snapshot.js']);

    const project = path.join(dir, 'project');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'), '{"name":"host","version":"1.0.0","private":true}\n');
    npm(['install', '--offline', path.join(dir, packed[0].filename)], project);
    const load = (code, type) => execFileSync(process.execPath, ['--input-type', type, '-e', code],
      { cwd: project, encoding: 'utf8' });
    const line = '{"supported":true,"processes":[]}';
    assert.equal(load(`const c = require('audio-census'); console.log(typeof c.startCensus, c.parseSnapshot('${line}').supported)`,
      'commonjs'), 'function true\n');
    assert.equal(load(`import { startCensus, parseSnapshot } from 'audio-census'; import c from 'audio-census';
      console.log(typeof startCensus, parseSnapshot('${line}').supported, c.startCensus === startCensus)`,
    'module'), 'function true true\n');
  });

// The module each kind of importer gets its types from, as TypeScript's node16
// resolution follows the exports map: the ES module entry's own declarations
// for import, the CommonJS ones for require, never one file for both.
test('import and require each resolve to their own declarations', { skip: !found('tsc') && 'no tsc (Debian: node-typescript)' }, () => {
  const dir = tempDir();
  const installed = path.join(dir, 'node_modules', 'audio-census');
  fs.mkdirSync(installed, { recursive: true });
  const { files } = JSON.parse(fs.readFileSync(path.join(PACKAGE, 'package.json'), 'utf8'));
  for (const file of [...files, 'package.json']) fs.copyFileSync(path.join(PACKAGE, file), path.join(installed, file));
  fs.writeFileSync(path.join(dir, 'esm.mts'), `import census, { startCensus, type Census } from 'audio-census';
const c: Census = startCensus({ binary: 'audio-census' });
const d: Census = census.startCensus({ binary: 'audio-census' });
void [c, d];
`);
  fs.writeFileSync(path.join(dir, 'cjs.cts'), `import census = require('audio-census');
const c: census.Census = census.startCensus({ binary: 'audio-census' });
void c;
`);
  const config = { compilerOptions: { strict: true, noEmit: true, target: 'es2020', lib: ['es2020', 'dom'],
    module: 'node16', moduleResolution: 'node16', types: [] }, files: ['esm.mts', 'cjs.cts'] };
  fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(config));
  const result = spawnSync('tsc', ['-p', dir, '--traceResolution'], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout.split('\n').filter((l) => /error/.test(l)).join('\n'));
  const resolved = {};
  let from = null;
  for (const line of result.stdout.split('\n')) {
    const asking = /^======== Resolving module 'audio-census' from '.*\/(\w+\.[cm]ts)'/.exec(line);
    if (asking) from = asking[1];
    const found = /^======== Module name 'audio-census' was successfully resolved to '([^']*)'/.exec(line);
    if (found && from) {
      resolved[from] = path.relative(installed, found[1]);
      from = null;
    }
  }
  assert.deepEqual(resolved, { 'esm.mts': 'index.d.mts', 'cjs.cts': 'index.d.ts' });
});
