'use strict';
// Installs the pinned browser-test packages (package-lock.json, `npm ci`) into the build tree,
// unless the same lock is installed there already.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const dest = process.argv[2];
if (!dest) throw new Error('usage: setup.js <folder>');
fs.mkdirSync(dest, { recursive: true });
const lock = fs.readFileSync(path.join(__dirname, 'package-lock.json'), 'utf8');
const stamp = path.join(dest, 'installed-lock.json');
const have = fs.existsSync(stamp) ? fs.readFileSync(stamp, 'utf8') : '';
if (have === lock && fs.existsSync(path.join(dest, 'node_modules', 'playwright-core', 'package.json'))) process.exit(0);
for (const f of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(__dirname, f), path.join(dest, f));
execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: dest, stdio: 'inherit' });
fs.writeFileSync(stamp, lock);
