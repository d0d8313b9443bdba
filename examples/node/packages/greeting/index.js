'use strict';
// A dependency without native code: found in the application's node_modules.
exports.greet = (name) => `Hello, ${name}, from ${__filename.split('/').slice(-3).join('/')}.`;
