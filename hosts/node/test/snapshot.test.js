'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const { parseSnapshot, inputChanges } = require('..');
const { LineSplitter } = require('../lines');

const REPO = path.join(__dirname, '..', '..', '..');
// The cases the project's JSON Schema is tested with: both must agree.
const SCHEMA_CASES = JSON.parse(fs.readFileSync(path.join(REPO, 'tests', 'snapshot_cases.json'), 'utf8'));

const accepts = (text) => {
  try {
    parseSnapshot(text);
    return true;
  } catch (error) {
    assert.ok(error instanceof TypeError);
    return false;
  }
};

test('parseSnapshot admits what the schema admits', () => {
  assert.ok(SCHEMA_CASES.length > 10);
  for (const { name, instance, valid } of SCHEMA_CASES) {
    assert.equal(accepts(JSON.stringify(instance)), valid, name);
  }
});

test('parseSnapshot also holds what a schema cannot: order, JSON itself', () => {
  const entry = '{"pid":1,"bundleId":"","path":"\\/b","isRunningInput":false}';
  const cases = [
    ['the real form, escaped slash', `{"supported":true,"processes":[${entry}]}`, true],
    ['members swapped', '{"processes":[],"supported":true}', false],
    ['process members swapped', '{"supported":true,"processes":[{"bundleId":"","pid":1,"path":"","isRunningInput":false}]}', false],
    ['not JSON', '{"supported":true,', false],
    ['an array', '[]', false],
    ['null', 'null', false],
    ['a process that is null', '{"supported":true,"processes":[null]}', false],
    ['empty', '', false],
  ];
  for (const [name, text, valid] of cases) assert.equal(accepts(text), valid, name);
  assert.throws(() => parseSnapshot('{"processes":[],"supported":true}'),
    /members \["processes","supported"\], not \["supported","processes"\]/);
});

const proc = (pid, path, isRunningInput, bundleId = '') => ({ pid, bundleId, path, isRunningInput });
const snap = (...processes) => ({ supported: true, processes });
const pids = ({ started, stopped }) => ({ started: started.map((p) => p.pid), stopped: stopped.map((p) => p.pid) });

test('inputChanges keys a process by pid and path', () => {
  const cases = [
    ['nothing before', null, snap(proc(1, '/a', true), proc(2, '/b', false)), [1], []],
    ['stops, and one that left while recording', snap(proc(1, '/a', true), proc(2, '/b', true)),
      snap(proc(1, '/a', false)), [], [1, 2]],
    ['a pid reused by another program', snap(proc(1, '/a', true)), snap(proc(1, '/b', true)), [1], [1]],
    ['two entries of one process, one running', snap(proc(1, '/a', true), proc(1, '/a', false)),
      snap(proc(1, '/a', false), proc(1, '/a', true)), [], []],
    ['the bundle id is no part of the key', snap(proc(1, '/a', true, 'x')),
      snap(proc(1, '/a', true, 'y')), [], []],
  ];
  for (const [name, before, after, started, stopped] of cases) {
    assert.deepEqual(pids(inputChanges(before, after)), { started, stopped }, name);
  }
});

test('lines are cut at each line feed, whatever the chunks, and bounded', () => {
  const run = (chunks, max) => {
    const seen = [];
    const splitter = new LineSplitter((line) => seen.push(line.toString()), () => seen.push('!'), max);
    for (const chunk of chunks) splitter.push(Buffer.from(chunk));
    return seen;
  };
  const bytes = (text) => [...text];
  const cases = [
    ['one byte a chunk', bytes('ab\ncd\n'), 8, ['ab', 'cd']],
    ['several in one', ['a\nb\n\nc'], 8, ['a', 'b', '']],
    ['exactly the bound', ['abcd', '\n'], 4, ['abcd']],
    ['one past the bound, said once', ['abc', 'de', 'fgh', '\nok\n'], 4, ['!', 'ok']],
    ['past the bound within one chunk', ['abcde\nok\n'], 4, ['!', 'ok']],
  ];
  for (const [name, chunks, max, lines] of cases) assert.deepEqual(run(chunks, max), lines, name);
});
