#!/usr/bin/env node
'use strict';
// An example host for audio-census in Node.js, with the package in
// hosts/node. Prints a line whenever a process starts or stops running
// audio input:
//
//     pid 4242 org.example.Recorder started audio input
//
// Ctrl-C stops the census (its standard input closes, and it exits 0).
//
// Usage: examples/host.js [PATH_TO_AUDIO_CENSUS]

const path = require('node:path');
// In the project's tree, the package beside it; elsewhere, the one npm installed.
const { startCensus } = (() => {
  try {
    return require('../hosts/node');
  } catch {
    return require('audio-census');
  }
})();

const census = startCensus({ binary: process.argv[2] || 'audio-census' });
const nameOf = (p) => p.bundleId || path.basename(p.path) || '(unknown)';

census.on('inputStarted', (p) => console.log(`pid ${p.pid} ${nameOf(p)} started audio input`));
census.on('inputStopped', (p) => console.log(`pid ${p.pid} ${nameOf(p)} stopped audio input`));
census.on('error', (error) => console.error(`audio-census: ${error.message}`));
census.on('exit', (e) => console.error(`audio-census exited (${e.signal || `status ${e.code}`}): restarting`));

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    const { code, signal: killedBy } = await census.stop();
    console.error(`audio-census exited with ${killedBy ? killedBy : `status ${code}`}`);
    process.exitCode = code === 0 ? 0 : 1;
  });
}
