#!/usr/bin/env node
// The packed application: shows where its interpreter and modules come from, and uses a
// pure-JavaScript package and, when it was built, a native addon from node_modules.
'use strict';
const fs = require('fs');
const path = require('path');
const greeting = require('greeting');

let nativeSum = null;
try {
  nativeSum = require('native-sum');
} catch (error) {
  if (error.code !== 'MODULE_NOT_FOUND') throw error;
}

const unpackedIn = path.dirname(__dirname);
const elsewhere = (paths) => [...paths].filter((p) => !p.startsWith(unpackedIn + '/')).sort();
const mapped = new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
  .map((line) => line.split(/\s+/).slice(5).join(' '))
  .filter((file) => file.startsWith('/')));

console.log(`Hello from Node ${process.version}.`);
console.log(`unpacked in: ${unpackedIn}`);
console.log(`node: ${process.execPath}`);
console.log(`modules outside the unpack directory: ${JSON.stringify(elsewhere(Object.keys(require.cache)))}`);
console.log(`files mapped outside the unpack directory: ${JSON.stringify(elsewhere(mapped))}`);
console.log(`greeting: ${greeting.greet('packed')}`);
console.log(`native-sum: ${nativeSum ? nativeSum.sum(2, 3) : 'not built (needs a compiler and the Node headers)'}`);
console.log(`arguments: ${JSON.stringify(process.argv.slice(2))}`);
