'use strict';
// The addon as node-gyp builds it from binding.gyp.
module.exports = require('./build/Release/sum.node');
