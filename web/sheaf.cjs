// The module from CommonJS (require('sheaf')): the module is an ES module that loads its
// WebAssembly before anything runs, which require() cannot wait for, so each call here loads it
// on first use and is asynchronous, as openArchive, checkArchive, newArchive and memoryBytes are
// anyway. load() gives the module itself, for decodeName, encodeName and statusName.
'use strict';

let loaded = null;
function load() {
  loaded = loaded || import('./sheaf.mjs');
  return loaded;
}

module.exports = {
  load,
  openArchive: async (...args) => (await load()).openArchive(...args),
  checkArchive: async (...args) => (await load()).checkArchive(...args),
  newArchive: async (...args) => (await load()).newArchive(...args),
  memoryBytes: async () => (await load()).memoryBytes(),
};
