// A stand-in for the Playwright sidecar: one JSON request per line on
// standard input, one reply per line on standard output. `params.mode`
// picks what it does with a request.
'use strict';
const readline = require('readline');
const { spawn } = require('child_process');

const out = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const lines = readline.createInterface({ input: process.stdin });

lines.on('line', (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch (e) {
    return;
  }
  const params = request.params || {};
  const mode = params.mode || 'echo';
  const reply = { id: request.id, result: { received: request, pid: process.pid } };
  switch (mode) {
    case 'echo':
      out(reply);
      break;
    case 'delay':
      setTimeout(() => out(reply), params.ms || 0);
      break;
    case 'noise':
      // Log lines, a string id and an id nobody waits for come first.
      process.stdout.write('sidecar: warming up\n');
      out({ id: String(request.id), result: 'wrong' });
      out({ id: 999999, result: 'stray' });
      out(reply);
      break;
    case 'object_error':
      out({ id: request.id, error: { code: 7 } });
      break;
    case 'string_error':
      out({ id: request.id, error: 'page crashed' });
      break;
    case 'child': {
      // A browser it started, in its process group.
      const child = spawn('sleep', ['300'], { stdio: 'ignore' });
      out({ id: request.id, result: { child: child.pid, pid: process.pid } });
      break;
    }
    case 'exit':
      process.exit(3);
      break;
    case 'hang':
      break;
  }
});
lines.on('close', () => process.exit(0));
