// The answering program as a child process speaking JSON lines: what it says is kept in order
// and can be awaited; what it writes to stderr goes to ours with a prefix.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const STATES = new Set(['new', 'connecting', 'connected', 'disconnected', 'failed', 'closed']);

export class Answerer {
  constructor(command, args, { tag = 'peer', env = process.env } = {}) {
    this.tag = tag;
    this.events = [];
    this.problems = [];
    this.listeners = new Set();
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], env });
    this.exited = new Promise((resolve) => { this.resolveExit = resolve; });
    // 'close' comes after the last line of stdout has been read.
    this.child.on('close', (code, signal) => this.finish({ code, signal }));
    this.child.on('error', (err) => {
      this.problems.push(`could not start ${command}: ${err.message}`);
      this.finish({ code: null, signal: null, error: err.message });
    });
    this.child.stdin.on('error', () => {});  // a peer that exits early is reported through `exit`
    createInterface({ input: this.child.stdout }).on('line', (line) => this.onLine(line));
    createInterface({ input: this.child.stderr }).on('line', (line) => {
      process.stderr.write(`[${tag}] ${line}\n`);
    });
  }

  onLine(line) {
    if (!line.trim()) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.problems.push(`stdout line is not JSON: ${line.slice(0, 200)}`);
      return;
    }
    if (typeof msg !== 'object' || msg === null || typeof msg.type !== 'string') {
      this.problems.push(`stdout line without a "type": ${line.slice(0, 200)}`);
      return;
    }
    if (msg.type === 'state' && !STATES.has(msg.state)) {
      this.problems.push(`state "${msg.state}" is not a connection-state name`);
    }
    this.events.push(msg);
    for (const fn of this.listeners) fn(msg);
    this.notify();
  }

  finish(exit) {
    if (this.exit) return;
    this.exit = exit;
    this.notify();
    this.resolveExit(exit);
  }

  on(fn) { this.listeners.add(fn); }

  notify() {
    for (const w of this.waiters ?? []) w();
  }

  // Resolves with the first event (from the start) for which `test` holds; rejects after `ms`
  // or when the program exits first.
  waitFor(test, ms, what) {
    return new Promise((resolve, reject) => {
      this.waiters ??= new Set();
      const done = (fn, value) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        fn(value);
      };
      const check = () => {
        const hit = this.events.find(test);
        if (hit) return done(resolve, hit);
        if (this.exit) {
          return done(reject, new Error(`${this.tag} exited (${JSON.stringify(this.exit)}) before ${what}`));
        }
      };
      const timer = setTimeout(() => done(reject, new Error(`${this.tag}: no ${what} within ${ms} ms`)), ms);
      this.waiters.add(check);
      check();
    });
  }

  states() {
    return this.events.filter((e) => e.type === 'state').map((e) => e.state);
  }

  send(msg) {
    if (this.exit) return;
    this.child.stdin.write(JSON.stringify(msg) + '\n');
  }

  // Asks the program to close and waits for it to exit; kills it after `ms`.
  async close(ms) {
    this.send({ type: 'close' });
    const timer = setTimeout(() => {
      if (!this.exit) {
        this.problems.push(`did not exit within ${ms} ms of "close"; killed`);
        this.child.kill('SIGKILL');
      }
    }, ms);
    const exit = await this.exited;
    clearTimeout(timer);
    return exit;
  }

  kill() {
    if (!this.exit) this.child.kill('SIGKILL');
  }
}
