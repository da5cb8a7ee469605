#!/usr/bin/env node
// The phone watching the real agent: headless Chromium offers through the test backend to
// tarvonic-agent, which captures an Xvfb of its own. This process plays the backend's part of
// the signalling: Chromium's offer and candidates go to the backend's standard input as
// webrtc_offer/webrtc_ice lines, and the agent's webrtc_answer/webrtc_ice lines that the backend
// prints come back to the page. Prints one JSON result on stdout and exits non-zero when any
// scenario failed.
//
//   node tools/phone/agent.mjs --agent PATH --backend PATH --scenario NAME[,NAME]...
//        [--work-dir DIR] [--chromium PATH] [--turnserver PATH] [--deadline-ms N]
//
// Scenarios:
//   agent-video      the answer comes before the session's candidates; Chromium connects and
//                    decodes H.264 at the screen's 1280 width, and the picture follows the
//                    screen's colour; offer→first frame time, Chromium's frame rate, and the
//                    frames and key frames that pointer moves give
//   agent-channels   "pronto" once on "perguntas", an unreadable question answered with an
//                    "erro" carrying its id, the three questions (frontmost application, running
//                    programs, metrics) answered once each with their ids and sorted keys, an
//                    offer without audio answered with video only
//   agent-second     a second session joining mid-stream gets a picture; webrtc_close stops
//                    that session's frames while the first goes on
//   agent-relay-udp, agent-relay-tcp   Chromium relay-only through coturn, picture decoded
//   agent-jpeg       no peer: start_stream gives JPEG frames on the backend connection, none while
//                    the screen is still, one after a change, none after stop_stream; a connected
//                    session silences them (video wins) and its close brings them back
//   agent-aiortc     aiortc (tools/phone/aiortc_phone.py) as a second, independent phone: H.264
//                    decoded at the screen's size, following its colour, "pronto" once
//   agent-input      pointer and typed text sent on the "input" data channel land in an X client
//                    on the agent's screen (tarvonic-x-recorder, --x-recorder PATH), at the place
//                    the phone aimed at
//   agent-cost       a measurement, not a check: the agent's CPU (% of one core) and memory while
//                    it streams a still screen, a moving pointer and a screen changing 20 times a
//                    second to one phone, and Chromium's decoded frames per second (best run
//                    against a Release build)
//   agent-latency    a measurement, not a check: glass-to-glass, from a colour change on the screen
//                    to the middle of the decoded picture showing it, for the agent's stream and
//                    for Chromium's own screen share of the same screen (getDisplayMedia sent as
//                    H.264 between two peer connections of one page), sampled side by side in one
//                    headed Chromium on the agent's screen; frames decoded against frames captured
//   agent-still-background  the root painted before the agent starts and never repainted, a
//                    48x48 square in a corner changing 30 times a second: the middle of the
//                    presented picture shows the root's colour within 1 s of connecting and follows
//                    a new root colour within 500 ms
//   agent-isolated-changes  a still screen but for a 64x64 square in its middle flipping black and
//                    white every 0.4-0.6 s: every flip is presented by the <video> element; an
//                    encoded transform's key-frame request (a PLI) on the still screen brings a key
//                    frame within 200 ms
//   agent-audio      the computer's sound: two offers with audio start one capture, a 1 kHz tone
//                    played into the rig's PulseAudio reaches Chromium's AnalyserNode with its peak
//                    near 1 kHz, closing the last peer stops the capture; measured: the agent's CPU
//                    for the sound (with it on minus with it off) and tone start → level in Chromium
//   agent-audio-restart  the sound server restarts on its socket while a phone listens to a tone: the
//                    tone comes back to that phone and to one that joined while no server ran, with
//                    one capture; measured: the server's return → the tone's level in Chromium
//   agent-audio-slow-server  an offer with audio while the sound server does not answer (stopped):
//                    the session connects and its first picture is shown before the server
//                    answers; the sound starts once it does
//   agent-measure    a measurement, not a check (scripts/measure runs it against a Release build):
//                    the agent beside Chromium's own screen share (getDisplayMedia in a headed
//                    Chromium on the agent's screen, answering the same phone offer as the agent
//                    does) in one run: offer → connected (the agent's first session since it started,
//                    then the phone's candidates trickled after its offer and all in its offer, in
//                    turns, then the agent restarted and offered to as it comes online; with --tone
//                    a tone playing) and → first presented frame, glass-to-glass
//                    of isolated changes on a still screen through the <video> element
//                    (requestVideoFrameCallback) and through WebCodecs with the changes presented,
//                    CPU on a still screen with the silent sound track running and with a 900x600
//                    window animated at 60 fps, and peak memory; `table` holds the printed table;
//                    tcpdump on lo through the set-up runs gives each one's DTLS handshake end → the
//                    agent's first SCTP packet and its slowest STUN answer (`handshake`)
//   wayland-screen   (--wayland) the agent on a headless GNOME Wayland session (tools/wayland/):
//                    the portal's dialog answered with remote interaction allowed, the picture
//                    shows the test window's colour and follows a new one
//   wayland-input    (--wayland) a click and typed text from the "input" channel reach the GTK
//                    window on the Wayland session, at the place the phone aimed at (characters of
//                    the keyboard layout only: GNOME types no keysym its layout lacks)
//   wayland-denied   (--wayland --dialog cancel) the dialog cancelled: the journal says so, both
//                    permissions are missing, and a phone gets no picture; with --xwayland the
//                    agent's window shows itself (for its permissions panel) only after the refusal
//   wayland-quit     (--wayland) the agent ends (SIGTERM) while a phone watches: it is gone within
//                    3 s, and within 5 s the desktop holds nothing for it (the portal's session,
//                    mutter's remote-desktop and screen-cast sessions, their PipeWire node, the
//                    agent's stream); ends the agent, so it runs last
//   wayland-closed   (--wayland) the person at the screen stops the sharing while a phone watches:
//                    the agent journals it once, both permissions turn missing, a new colour on the
//                    desktop never reaches the phone, input fails at once with its error, once the
//                    phone has left the desktop holds nothing for the agent, a phone coming back
//                    gets no picture and the capture's failure said once, and the agent still ends
//                    promptly; runs last
//   wayland-start    (--xwayland) while the portal's question is on the screen the permissions are
//                    pending: no agent window shown and no "falta" in the journal; once screen and
//                    input are allowed no agent window is in the way
//   wayland-click-window (--xwayland) a click from the "input" channel reaches the Wayland window
//                    at the place aimed at, with the agent's own window (on Xwayland) hidden and
//                    shown (a pairing code shows it)
//   wayland-first-click (--wayland) the agent's first pointer events of its portal session, a move
//                    and a click sent 0.5 s after the "input" channel opens, reach the window at the
//                    place aimed at within 1.5 s, and text typed after them arrives; with
//                    --person-leaves the only pointer left on the seat is the agent's own
//   agent-reconnects a measurement, not a check (best against a Release build): the backend killed and
//                    started again on its port RECONNECTS times (default 20), each connection with a
//                    phone watching a screen that changes colour 20 times a second for 6 s; the
//                    agent's RSS with the phone watching after every reconnect
//   agent-sound-sync a measurement, not a check (agent-measure makes it too): a square painted in the
//                    middle of the still screen and a 1 kHz burst played at the same moment, twelve
//                    times in each of four capture streams, to an aiortc phone that reports every RTP
//                    packet it takes in, timed on the wire: the burst's onset at the sink (parec of its
//                    monitor) → its first packet, and the sound's packet after the picture's; with a
//                    player asking for 10 ms and with one asking for 100 ms
//   road-cost        a measurement, not a check, the same on either road (run it once with and once
//                    without --wayland): the agent's CPU and memory streaming a still desktop to one
//                    phone, and colour change → the middle of the <video> picture showing it
//
// --lan: the rig's namespace has a LAN address (scripts/measure makes one on a veth pair) and the
// agent gathers no loopback candidates. --tone: agent-measure plays a tone while it connects.
// --person-leaves (with --wayland): the person at the screen ends their remote-desktop session once
// the dialog is answered, taking its pointer and keyboard off the seat, as on a headless machine
// reached only through a remote-control tool.
// --xwayland is --wayland with mutter's Xwayland beside it, DISPLAY and XAUTHORITY set as GNOME sets
// them (the test window stays a Wayland client). Both exit 77 (skipped) when a program of the
// session is missing here.
import { spawn, execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { firstLine, launchChromium, runRig } from './phone.mjs';
import { startTurn, TURN_PASS, TURN_USER } from './turn.mjs';

const SCENARIOS = ['agent-video', 'agent-channels', 'agent-second', 'agent-relay-udp', 'agent-relay-tcp',
                   'agent-jpeg', 'agent-aiortc', 'agent-input', 'agent-cost', 'agent-latency', 'agent-audio',
                   'agent-audio-restart', 'agent-audio-slow-server', 'agent-still-background', 'agent-isolated-changes', 'agent-measure',
                   'wayland-screen', 'wayland-input', 'wayland-denied', 'wayland-quit', 'wayland-closed',
                   'wayland-start', 'wayland-click-window', 'wayland-first-click', 'road-cost', 'agent-reconnects',
                   'agent-sound-sync'];
// The root's colour before the agent starts, when agent-still-background runs.
const STILL_BACKGROUND = [0x20, 0x40, 0x80];
const SCREEN = { width: 1280, height: 800 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const round = (ms) => Math.round(ms * 10) / 10;
const debug = (line) => { if (process.env.PHONE_DEBUG) process.stderr.write(`${Math.round(performance.now())} ${line}\n`); };

// ---- options ---------------------------------------------------------------------------------

function usage(problem) {
  process.stderr.write(`agent: ${problem}\n` +
    'usage: agent.mjs --agent PATH --backend PATH --scenario NAME[,NAME]... [--work-dir DIR]\n' +
    '                 [--chromium PATH] [--turnserver PATH] [--x-recorder PATH] [--deadline-ms N]\n' +
    '                 [--lan] [--tone]\n' +
    `scenarios: ${SCENARIOS.join(', ')}, all\n`);
  process.exit(2);
}

function parseOptions(argv) {
  const o = {
    agent: null, backend: null, scenarios: [], workDir: null, chromium: '/usr/bin/chromium',
    turnserver: '/usr/bin/turnserver', xRecorder: null, connectMs: 20000, frameMs: 15000, deadlineMs: 240000,
    wayland: false, xwayland: false, dialog: 'share', personLeaves: false, lan: false, tone: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    switch (a) {
      case '--agent': o.agent = path.resolve(value()); break;
      case '--backend': o.backend = path.resolve(value()); break;
      case '--scenario': o.scenarios.push(...value().split(',').filter(Boolean)); break;
      case '--work-dir': o.workDir = path.resolve(value()); break;
      case '--chromium': o.chromium = value(); break;
      case '--turnserver': o.turnserver = value(); break;
      case '--x-recorder': o.xRecorder = path.resolve(value()); break;
      case '--wayland': o.wayland = true; break;
      case '--xwayland': o.wayland = o.xwayland = true; break;
      case '--dialog': o.dialog = value(); break;
      case '--person-leaves': o.personLeaves = true; break;
      case '--lan': o.lan = true; break;
      case '--tone': o.tone = true; break;
      case '--deadline-ms': {
        o.deadlineMs = Number(value());
        if (!Number.isInteger(o.deadlineMs) || o.deadlineMs <= 0) usage('--deadline-ms needs a positive whole number');
        break;
      }
      default: usage(`unknown option ${a}`);
    }
  }
  if (!o.agent || !o.backend) usage('--agent and --backend are required');
  if (!o.scenarios.length) usage('--scenario is required');
  if (o.scenarios.includes('all')) o.scenarios = SCENARIOS;
  for (const s of o.scenarios) if (!SCENARIOS.includes(s)) usage(`unknown scenario "${s}"`);
  return o;
}

// ---- child processes -------------------------------------------------------------------------

// Programs still running when the rig exits (its watchdog included) are killed, not left behind.
const running = new Set();
process.on('exit', () => {
  for (const c of running) {
    try { process.kill(c.pid, 'SIGKILL'); } catch { /* gone already */ }
  }
});

// A program whose output lines are kept (the last ones, for failure messages) and can be awaited.
class Child {
  constructor(command, args, { env = process.env, tag, extraFd = false, onLine = null } = {}) {
    this.tag = tag;
    this.lines = [];
    this.waiters = new Set();
    this.exit = null;
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe', ...(extraFd ? ['pipe'] : [])] });
    running.add(this.child);
    this.child.on('exit', () => running.delete(this.child));
    this.child.stdin.on('error', () => {});
    this.child.on('error', (e) => this.ended({ error: e.message }));
    this.child.on('exit', (code, signal) => this.ended({ code, signal }));
    const keep = (stream) => (line) => {
      this.lines.push(`${stream}: ${line}`);
      if (this.lines.length > 400) this.lines.shift();
      debug(`[${tag} ${stream}] ${line}`);
      if (onLine) onLine(stream, line);
      for (const w of this.waiters) w();
    };
    createInterface({ input: this.child.stdout }).on('line', keep('out'));
    createInterface({ input: this.child.stderr }).on('line', keep('err'));
  }

  ended(exit) {
    if (this.exit) return;
    this.exit = exit;
    for (const w of this.waiters) w();
  }

  // The first kept line matching `re`, waiting up to `ms`.
  waitLine(re, ms, what) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.lines.find((l) => re.test(l));
        if (hit) return done(resolve, hit);
        if (this.exit) done(reject, new Error(`${this.tag} exited (${JSON.stringify(this.exit)}) before ${what}`));
      };
      const done = (fn, v) => { clearTimeout(timer); this.waiters.delete(check); fn(v); };
      const timer = setTimeout(() => done(reject, new Error(`${this.tag}: no ${what} within ${ms} ms`)), ms);
      this.waiters.add(check);
      check();
    });
  }

  tail(n = 15) { return this.lines.slice(-n).join('\n    '); }

  async stop() {
    if (this.exit || !this.child.pid) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    process.kill(this.child.pid, 'SIGTERM');
    const timer = setTimeout(() => { if (!this.exit) process.kill(this.child.pid, 'SIGKILL'); }, 5000);
    await gone;
    clearTimeout(timer);
  }
}

// An Xvfb of our own; -displayfd lets it pick a free display and tell us which.
async function startXvfb() {
  const x = new Child('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`,
                                        '-nolisten', 'tcp', '-noreset'], { tag: 'Xvfb', extraFd: true });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 10 s:\n    ${x.tail()}`)), 10000);
    x.child.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) { clearTimeout(timer); resolve(`:${text.trim()}`); }
    });
    x.child.on('exit', () => { clearTimeout(timer); reject(new Error(`Xvfb exited at start:\n    ${x.tail()}`)); });
  });
  x.display = display;
  return x;
}

function xsetroot(display, colour) {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/xsetroot', ['-solid', colour], { env: { ...process.env, DISPLAY: display } }, (e) => {
      if (e) reject(new Error(`xsetroot -solid ${colour}: ${e.message}`)); else resolve();
    });
  });
}

// ---- the backend and the agent -----------------------------------------------------------------

// Everything the agent sent, in order: {at, text, msg (parsed, or null)}.
class Backend {
  static async start(ctx, port = 0) {
    const b = new Backend();
    b.process = new Child(ctx.options.backend, ['--port', String(port)], {
      tag: 'backend', onLine: (stream, line) => { if (stream === 'out') b.received(line); },
    });
    const line = await b.process.waitLine(/listening on ws:\/\//, 10000, 'listening URL');
    b.url = /(ws:\/\/\S+)/.exec(line)[1];
    return b;
  }

  constructor() {
    this.messages = [];
    this.listeners = new Set();
  }

  received(text) {
    let msg = null;
    try { msg = JSON.parse(text); } catch { /* "[binary N bytes]" */ }
    const entry = { at: performance.now(), text, msg };
    this.messages.push(entry);
    // A live backend answers; a silent one is dropped by the agent after 35 s, which would end
    // every phone session of a longer run.
    if (msg?.type === 'heartbeat') this.send({ type: 'ack' });
    for (const fn of this.listeners) fn(entry);
  }

  send(msg) {
    debug(`[→ agent] ${JSON.stringify(msg).slice(0, 300)}`);
    this.process.child.stdin.write(`${JSON.stringify(msg)}\n`);
  }

  of(sessionId) { return this.messages.filter((m) => m.msg?.session_id === sessionId); }
}

// A PulseAudio of our own with one null sink, "vsink", the default sink: the agent records its
// monitor and the tones are played into it.
async function startPulse(ctx) {
  const dir = path.join(ctx.workDir, 'pulse');
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir };
  delete env.PULSE_SERVER;
  const p = new Child('/usr/bin/pulseaudio', ['--daemonize=no', '--system=false', '--exit-idle-time=-1', '--disallow-exit',
                                              '-n', '--load=module-native-protocol-unix auth-anonymous=1',
                                              '--load=module-null-sink sink_name=vsink rate=48000 channels=2'],
                      { env, tag: 'pulseaudio' });
  p.server = `unix:${path.join(dir, 'pulse', 'native')}`;
  const deadline = performance.now() + 15000;
  for (;;) {
    const up = await new Promise((resolve) => {
      execFile('/usr/bin/pactl', ['info'], { env: { ...process.env, PULSE_SERVER: p.server } }, (e) => resolve(!e));
    });
    if (up) return p;
    if (p.exit) throw new Error(`pulseaudio exited (${JSON.stringify(p.exit)}):\n    ${p.tail()}`);
    if (performance.now() > deadline) throw new Error(`pulseaudio did not answer within 15 s:\n    ${p.tail()}`);
    await sleep(100);
  }
}

async function startAgent(ctx) {
  const home = path.join(ctx.workDir, 'agent-home');
  rmSync(home, { recursive: true, force: true });
  mkdirSync(home, { recursive: true });
  const env = {
    ...process.env,
    ...(ctx.wayland ? {} : { DISPLAY: ctx.xvfb.display }),
    HOME: home,
    TARVONIC_CONFIG_DIR: path.join(home, 'cfg'),
    TARVONIC_BACKEND_URL: ctx.backend.url,
    TARVONIC_ICE_SERVERS: 'stun:127.0.0.1:9',
    // --lan: the rig has a LAN address of its own; the agent offers what it would offer on a real network.
    ...(ctx.options.lan ? {} : { TARVONIC_ICE_LOOPBACK: '1' }),
    PULSE_SERVER: ctx.pulse.server,
  };
  // A plain start installs itself: into the rig's home, never the user's.
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_DATA_HOME;
  delete env.XDG_RUNTIME_DIR;
  if (ctx.wayland) {
    delete env.DISPLAY;
    const { HOME: _, ...session } = ctx.wayland.env;  // the agent keeps a home of its own
    Object.assign(env, session);
  }
  const hellos = () => ctx.backend.messages.filter((m) => m.msg?.type === 'hello').length;
  const before = hellos();
  ctx.agent = new Child(ctx.options.agent, [], { env, tag: 'agent' });
  const agent = ctx.agent;
  ctx.cleanups.push(() => agent.stop());
  const deadline = performance.now() + 15000;
  while (hellos() === before) {
    if (ctx.agent.exit) throw new Error(`the agent exited (${JSON.stringify(ctx.agent.exit)}):\n    ${ctx.agent.tail()}`);
    if (performance.now() > deadline) throw new Error(`no hello from the agent within 15 s:\n    ${ctx.agent.tail()}`);
    await sleep(50);
  }
  ctx.backend.send({ type: 'welcome', server_version: 'phone-rig', ice_servers: [] });
  ctx.backend.send({ type: 'paired', user_email: 'phone@tarvonic.test' });
}


// ---- the Wayland session ------------------------------------------------------------------------

const HERE = path.dirname(new URL(import.meta.url).pathname);
const WAYLAND_TOOLS = path.join(HERE, '..', 'wayland');
// The test window's colour at start.
const WINDOW_COLOUR = [0, 255, 0];
// Where xdg-desktop-portal-gnome puts its dialog on the 1280x800 virtual monitor.
const DIALOG = { interaction: [830, 472], share: [852, 273], cancel: [430, 273] };

// tools/wayland/sessao.sh, the GTK window and mutter's own remote desktop as the person at the
// screen. Exits 77 when the session's programs are missing.
async function startWayland(ctx) {
  const dir = path.join(ctx.workDir, 'wayland');
  const session = new Child(path.join(WAYLAND_TOOLS, 'sessao.sh'), [dir, ...(ctx.options.xwayland ? ['--xwayland'] : [])],
                            { tag: 'wayland' });
  ctx.cleanups.push(() => session.stop());
  const ready = await session.waitLine(/^out: pronto /, 30000, 'the session').catch((e) => {
    if (session.exit?.code === 77) {
      process.stderr.write(`agent: SKIPPED: ${session.tail()}\n`);
      process.exit(77);
    }
    throw new Error(`${e.message}:\n    ${session.tail(40)}`);
  });
  const env = Object.fromEntries(ready.replace(/^out: pronto /, '').split(' ').map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
  const withSession = { ...process.env, ...env, GDK_BACKEND: 'wayland', NO_AT_BRIDGE: '1' };
  if (!ctx.options.xwayland) delete withSession.DISPLAY;
  const window = new Child('/usr/bin/python3', [path.join(WAYLAND_TOOLS, 'janela.py'), hex(WINDOW_COLOUR)],
                           { env: withSession, tag: 'janela' });
  ctx.cleanups.push(() => window.stop());
  await window.waitLine(/^out: pronta/, 15000, 'its window');
  const person = new Child('/usr/bin/python3', [path.join(WAYLAND_TOOLS, 'mutter_rd.py')], { env: withSession, tag: 'pessoa' });
  ctx.cleanups.push(() => person.stop());
  await person.waitLine(/^out: pronto/, 15000, "mutter's remote desktop");
  let answers = 0;
  const act = async (command) => {
    const before = person.lines.filter((l) => /^out: (ok|erro)/.test(l)).length;
    person.child.stdin.write(`${command}\n`);
    const deadline = performance.now() + 5000;
    for (;;) {
      const got = person.lines.filter((l) => /^out: (ok|erro)/.test(l));
      if (got.length > before) {
        if (/^out: erro/.test(got[got.length - 1])) throw new Error(`${command}: ${got[got.length - 1]}`);
        return got[got.length - 1].replace(/^out: ok ?/, '');
      }
      if (performance.now() > deadline) throw new Error(`${command}: no answer from mutter_rd.py`);
      await sleep(20);
    }
  };
  const click = async ([x, y]) => {
    await act(`move ${x} ${y}`);
    await act('wait 150');
    await act('click');
    answers++;
  };
  // The screen-cast node mutter made for the person's own session.
  const personNode = Number(/^out: pronto (\d+)/.exec(person.lines.find((l) => /^out: pronto/.test(l)))[1]);
  // Mutter's sessions other than the person's and the portal's sessions: { rd, sc, portal } (paths).
  const sessions = async () => {
    const fields = Object.fromEntries((await act('sessions')).split(' ').map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
    const list = (v) => (v ? v.split(',').filter(Boolean) : []);
    return { rd: list(fields.rd), sc: list(fields.sc), portal: list(fields.portal) };
  };
  return { session, env, window, person, act, click, colour: (rgb) => window.child.stdin.write(`cor ${hex(rgb)}\n`),
           answers: () => answers, personNode, sessions };
}

// The PipeWire nodes of the session's daemon (pw-dump), as { id, client, mediaClass }.
function pipewireNodes(ctx) {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/pw-dump', [], { env: { ...process.env, ...ctx.wayland.env }, maxBuffer: 64 << 20 }, (e, out) => {
      if (e) return reject(new Error(`pw-dump: ${e.message}`));
      try {
        resolve(JSON.parse(out).filter((o) => o.type === 'PipeWire:Interface:Node').map((o) => ({
          id: o.id, client: Number(o.info?.props?.['client.id']), mediaClass: o.info?.props?.['media.class'] ?? '' })));
      } catch (err) {
        reject(new Error(`pw-dump: ${err.message}`));
      }
    });
  });
}

// What the desktop holds for the agent: the portal's sessions, mutter's sessions besides the
// person's, mutter's screen-cast nodes besides the person's, and the agent's own stream (no other
// program here takes video in).
async function heldForAgent(ctx) {
  const { rd, sc, portal } = await ctx.wayland.sessions();
  const nodes = await pipewireNodes(ctx);
  return { portal, rd, sc,
           casts: nodes.filter((n) => n.mediaClass === 'Stream/Output/Video' && n.id !== ctx.wayland.personNode).map((n) => n.id),
           streams: nodes.filter((n) => n.mediaClass === 'Stream/Input/Video').map((n) => n.id) };
}

// The compositor ends the agent's screen cast by itself, as when the person at the screen stops
// the sharing: mutter's Stop and the portal's Close answer only the session's owner, but mutter
// closes a session whose PipeWire connection breaks, and tells its owner so.
async function endAgentsCast(ctx) {
  const nodes = await pipewireNodes(ctx);
  const person = nodes.find((n) => n.id === ctx.wayland.personNode);
  const casts = nodes.filter((n) => n.mediaClass === 'Stream/Output/Video' && n.id !== ctx.wayland.personNode);
  if (casts.length !== 1 || !person || casts[0].client === person.client) {
    throw new Error(`no screen cast of the agent's own to end among ${JSON.stringify(nodes)}`);
  }
  await new Promise((resolve, reject) => {
    execFile('/usr/bin/pw-cli', ['destroy', String(casts[0].client)], { env: { ...process.env, ...ctx.wayland.env } },
             (e) => (e ? reject(new Error(`pw-cli destroy: ${e.message}`)) : resolve()));
  });
}

// The agent's windows on the session's Xwayland that are mapped and viewable (xdotool), as ids.
function agentWindowsShown(ctx) {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/xdotool', ['search', '--onlyvisible', '--name', '^Tarvonic$'],
             { env: { ...process.env, ...ctx.wayland.env } }, (e, out, err) => {
      if (e && e.code !== 1) return reject(new Error(`xdotool search: ${e.message} ${err}`));
      resolve(out.split('\n').filter(Boolean));
    });
  });
}

async function agentWindowShownWithin(ctx, ms, what) {
  const started = performance.now();
  for (;;) {
    const shown = await agentWindowsShown(ctx);
    if (shown.length) return round(performance.now() - started);
    if (performance.now() - started > ms) throw new Error(`the agent's window was not shown within ${ms} ms ${what}`);
    await sleep(100);
  }
}

const heldNothing = (h) => Object.values(h).every((list) => !list.length);

// Waits up to `ms` for the compositor and PipeWire to let go of everything the agent held.
async function releasedWithin(ctx, ms, after = "the agent's end") {
  const started = performance.now();
  let held;
  for (;;) {
    held = await heldForAgent(ctx);
    if (heldNothing(held)) return round(performance.now() - started);
    if (performance.now() - started > ms) {
      throw new Error(`${ms} ms after ${after} the desktop still holds for the agent ${JSON.stringify(held)}`);
    }
    await sleep(100);
  }
}

// SIGTERM to the agent, as a person quitting it; the time until it is gone.
async function quitAgent(ctx, ms) {
  ctx.agentQuit = true;
  const started = performance.now();
  process.kill(ctx.agent.child.pid, 'SIGTERM');
  while (!ctx.agent.exit) {
    if (performance.now() - started > ms) throw new Error(`the agent was still running ${ms} ms after SIGTERM`);
    await sleep(10);
  }
  return round(performance.now() - started);
}

// Answers the portal's dialog the way a person would once it is on the screen: a warm-up motion
// first (a new virtual pointer may lose its first event), then the switch and Share, or Cancel;
// with --person-leaves the person's remote-desktop session ends then.
async function answerDialog(ctx, how) {
  await agentLine(ctx, /portal: RemoteDesktop versão/, 1, 15000, 'the portal road');
  await sleep(2500);  // the dialog is drawn by another process: give it time to show
  if (ctx.options.xwayland) {
    ctx.whilePending = { shown: await agentWindowsShown(ctx), missing: agentLines(ctx, /permissão .*: falta/) };
  }
  const w = ctx.wayland;
  await w.act('move 640 700');
  await w.act('wait 200');
  if (how === 'cancel') {
    await w.click(DIALOG.cancel);
  } else {
    await w.click(DIALOG.interaction);
    await w.act('wait 400');
    await w.click(DIALOG.share);
  }
  // Out of the picture's middle, for the colour checks.
  await w.act(`move ${SCREEN.width - 5} ${SCREEN.height - 5}`);
  if (ctx.options.personLeaves) await w.act('end');
}

// What the test window has typed so far (its "tecla" lines; keys without a character left out).
const typedIn = (w) => w.lines.map((l) => /^out: tecla (.*)$/.exec(l)?.[1] ?? '')
  .map((k) => (k === '0x20' ? ' ' : k.startsWith('0x') ? '' : k)).join('');

// Waits up to 5 s for the test window to have typed exactly `text`.
async function waitTyped(w, text) {
  const deadline = performance.now() + 5000;
  while (typedIn(w) !== text && performance.now() < deadline) await sleep(50);
  if (typedIn(w) !== text) throw new Error(`typed ${JSON.stringify(typedIn(w))}, not ${JSON.stringify(text)}:\n    ${w.tail(20)}`);
}

async function pictureTurns(ctx, s, rgb, ms) {
  const started = performance.now();
  let last = null;
  while (performance.now() - started < ms) {
    last = await ctx.page.call('videoColour', s.name, ms);
    if (near(last.middle, rgb)) return round(performance.now() - started);
    await sleep(30);
  }
  throw new Error(`the picture did not turn ${JSON.stringify(rgb)} within ${ms} ms: last seen ${JSON.stringify(last)}`);
}

// ---- one session: Chromium offers, the agent answers through the backend ------------------------

let sessionCount = 0;

class Session {
  // The phone trickles its candidates right after its offer, or with `gathered` sends them all in it.
  static async open(ctx, { config = {}, audio = true, keyFrameProbe = false, show = false,
                          watchFirstPresented = false, gathered = false } = {}) {
    const s = new Session(ctx, `pc${++sessionCount}`, `sessao-${sessionCount}`);
    s.gathered = gathered;
    ctx.sessions.set(s.id, s);
    ctx.page.handlers.set(s.name, (event) => s.fromChromium(event));
    await ctx.page.call('create', s.name, 'offerer', config, { audio, keyFrameProbe, show });
    if (watchFirstPresented) await ctx.page.call('armFirstPresented', s.name);
    s.offer = await ctx.page.call('offer', s.name, { gathered });
    s.offerAt = performance.now();
    ctx.backend.send({ type: 'webrtc_offer', session_id: s.id, sdp: s.offer });
    s.offerSent = true;
    for (const m of s.pendingToAgent.splice(0)) ctx.backend.send(m);
    return s;
  }

  constructor(ctx, name, id) {
    this.ctx = ctx;
    this.name = name;
    this.id = id;
    this.offerSent = false;
    this.gathered = false;
    this.pendingToAgent = [];
    this.answered = false;
    this.pendingToChromium = [];
    this.agentCandidates = [];
    this.agentEnded = false;
    this.iceBeforeAnswer = 0;
    this.bridgeErrors = [];
  }

  fromChromium(event) {
    // Chromium's end of gathering is not passed on: the backend's webrtc_ice carries candidates only.
    if (event.type !== 'candidate' || this.gathered) return;
    const msg = { type: 'webrtc_ice', session_id: this.id, candidate: event.candidate };
    if (event.mid != null) msg.sdp_mid = event.mid;
    if (event.index != null) msg.sdp_mline_index = event.index;
    if (this.offerSent) this.ctx.backend.send(msg); else this.pendingToAgent.push(msg);
  }

  fromAgent(msg) {
    if (msg.type === 'webrtc_answer') {
      if (this.answer !== undefined) this.bridgeErrors.push('a second webrtc_answer');
      this.answer = msg.sdp;
      this.answerAt = performance.now();
      this.toChromium('setAnswer', msg.sdp).then(() => {
        this.answered = true;
        for (const c of this.pendingToChromium.splice(0)) this.toChromium('addCandidate', c);
      });
    } else if (msg.type === 'webrtc_ice') {
      if (this.answer === undefined) this.iceBeforeAnswer++;
      if (msg.candidate === '') this.agentEnded = true; else this.agentCandidates.push(msg.candidate);
      const c = { candidate: msg.candidate, mid: msg.sdp_mid ?? null, index: msg.sdp_mline_index ?? null };
      if (this.answered) this.toChromium('addCandidate', c); else this.pendingToChromium.push(c);
    }
  }

  toChromium(method, arg) {
    return this.ctx.page.call(method, this.name, arg).catch((e) => {
      this.bridgeErrors.push(`${method}: ${firstLine(e.message)}`);
    });
  }

  diagnosis() {
    const lines = [];
    if (this.bridgeErrors.length) lines.push(`signalling: ${this.bridgeErrors.join('; ')}`);
    if (this.answer === undefined) lines.push('no webrtc_answer from the agent');
    lines.push(`agent candidates: ${this.agentCandidates.length}${this.agentEnded ? ' (ended)' : ''}`);
    if (this.answer !== undefined && !this.agentCandidates.length && !/^a=candidate:/m.test(this.answer)) {
      lines.push('the agent offered no candidate at all: where only lo exists it must gather loopback ' +
                 'candidates (TARVONIC_ICE_LOOPBACK=1 is set for it)');
    }
    lines.push(`agent (last lines):\n      ${this.ctx.agent.lines.slice(-12).join('\n      ')}`);
    if (this.ctx.agent.exit) lines.push(`agent exited: ${JSON.stringify(this.ctx.agent.exit)}`);
    return `\n  ${lines.join('\n  ')}`;
  }

  async connected() {
    try {
      return await this.ctx.page.call('connected', this.name, this.ctx.options.connectMs);
    } catch (e) {
      throw new Error(`${firstLine(e.message)}${this.diagnosis()}`);
    }
  }

  // Decoded video: the first frame (offer → first decoded frame, seen by polling every 50 ms),
  // then the statistics over `spanMs`.
  async video(spanMs = 1000) {
    const asked = performance.now();
    let stats;
    try {
      stats = await this.ctx.page.call('videoStats', this.name, this.ctx.options.frameMs, spanMs);
    } catch (e) {
      throw new Error(`${firstLine(e.message)}${this.diagnosis()}`);
    }
    stats.offerToFirstFrameMs = round(asked + stats.firstFrame.waitedMs - this.offerAt);
    return stats;
  }

  inbound() { return this.ctx.page.call('inbound', this.name, 'video'); }

  // webrtc_close to the agent; Chromium's side stays until `forget`.
  closeAtAgent() {
    this.closedAtAgent = true;
    this.ctx.backend.send({ type: 'webrtc_close', session_id: this.id });
  }

  async forget() {
    await this.ctx.page.call('close', this.name).catch(() => {});
    this.ctx.page.handlers.delete(this.name);
  }

  async close() {
    this.closeAtAgent();
    await this.forget();
  }
}

// ---- checks ----------------------------------------------------------------------------------

const COLOURS = { red: [255, 0, 0], lime: [0, 255, 0], blue: [0, 0, 255], white: [255, 255, 255], black: [0, 0, 0] };
// H.264's 4:2:0 and the limited-range round trip leave a pure colour within a few dozen levels.
const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 40);

// Sets the screen colour and waits until Chromium's picture shows it in the middle or in at least
// three corners (a window of the agent may cover part of the screen). Returns the wait in ms.
async function showColour(ctx, s, name, ms = 5000) {
  const started = performance.now();
  await xsetroot(ctx.xvfb.display, name);
  let last = null;
  while (performance.now() - started < ms) {
    last = await ctx.page.call('videoColour', s.name, ms);
    const corners = last.corners.filter((c) => near(c, COLOURS[name])).length;
    if (near(last.middle, COLOURS[name]) || corners >= 3) return round(performance.now() - started);
    await sleep(30);
  }
  throw new Error(`the picture did not turn ${name} ${JSON.stringify(COLOURS[name])} within ${ms} ms: ` +
                  `last seen ${JSON.stringify(last)}`);
}

function xdotool(display, args) {
  return new Promise((resolve, reject) => {
    execFile('/usr/bin/xdotool', args, { env: { ...process.env, DISPLAY: display } }, (e) => {
      if (e) reject(new Error(`xdotool ${args.join(' ')}: ${e.message}`)); else resolve();
    });
  });
}

// Keeps the screen changing colour, pausing `periodMs` after each change, until the returned
// function is called; that resolves with the changes made per second.
function animate(ctx, periodMs = 50) {
  let running = true;
  const started = performance.now();
  const loop = (async () => {
    const names = ['red', 'blue'];
    let i = 0;
    for (; running; i++) {
      await xsetroot(ctx.xvfb.display, names[i % 2]).catch(() => {});
      await sleep(periodMs);
    }
    return i;
  })();
  return async () => {
    running = false;
    return round(((await loop) * 1000) / (performance.now() - started));
  };
}

// Moves the pointer back and forth around (300, 300) until the returned function is called.
function wiggle(ctx, periodMs = 50) {
  let running = true;
  const loop = (async () => {
    for (let i = 0; running; i++) {
      await xdotool(ctx.xvfb.display, ['mousemove', String(300 + (i % 2) * 10), '300']).catch(() => {});
      await sleep(periodMs);
    }
  })();
  return async () => {
    running = false;
    await loop;
  };
}

function mediaSections(sdp) {
  return [...(sdp ?? '').matchAll(/^m=(\w+)/gm)].map((m) => m[1]);
}

function checkAnswerFirst(s) {
  if (s.iceBeforeAnswer) {
    throw new Error(`${s.iceBeforeAnswer} webrtc_ice of ${s.id} reached the backend before its webrtc_answer`);
  }
}

// utime + stime of a /proc stat line (process or thread), in clock ticks.
function cpuTicks(stat) {
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// The agent's CPU seconds (user + system) and resident memory in MB, from /proc.
function agentUsage(ctx) {
  const pid = ctx.agent.child.pid;
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = cpuTicks(stat);
  const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return { cpu: ticks / 100, rssMb: rss ? Math.round(Number(rss[1]) / 102.4) / 10 : null };
}

// The agent's share of one core (per cent) and its memory over `ms` of `what`, with the frames
// Chromium decoded per second meanwhile.
async function costOver(ctx, s, ms, what) {
  const a = agentUsage(ctx);
  const fa = (await s.inbound()).framesDecoded;
  const t0 = performance.now();
  const stop = what ? what() : null;
  await sleep(ms);
  if (stop) await stop();
  const seconds = (performance.now() - t0) / 1000;
  const b = agentUsage(ctx);
  const fb = (await s.inbound()).framesDecoded;
  return { cpuPercent: round(((b.cpu - a.cpu) / seconds) * 100), rssMb: b.rssMb,
           decodedPerSecond: round((fb - fa) / seconds) };
}

// Paints `count` colour changes of `cycle` (the whole screen, or only the rectangle `rect` [x, y,
// width, height]), `gapMs` apart at a random phase, while the page samples the named pictures with
// each of `readers` (page methods: watchColours reads decoded frames, watchPresented the <video>
// element); returns judgeChanges' figures per reader (one reader: just its figures).
async function glassToGlass(ctx, page, names, count, { cycle = ['red', 'lime', 'blue', 'white', 'black'], rect = null,
                                                        gapMs = [250, 300], readers = ['watchColours'] } = {}) {
  const changes = [];
  const painter = startPainter(ctx);
  const paint = async (name) => {
    const { before, after } = await painter.paint(COLOURS[name], rect);
    return [before, after];
  };
  let watching;
  try {
    // The rectangle's window opens with the last colour of the cycle, before anything is read.
    if (rect) await paint(cycle.at(-1));
    watching = readers.map((reader) => page.call(reader, names, count * gapMs[1] + 2500));
    await sleep(300);
    for (let i = 0; i < count; i++) {
      const name = cycle[i % cycle.length];
      const [before, after] = await paint(name);
      changes.push({ name, before, after });
      await sleep(gapMs[0] + Math.random() * (gapMs[1] - gapMs[0]));
    }
  } finally {
    painter.stop();
  }
  const read = await Promise.all(watching);
  const outs = read.map((r) => judgeChanges(changes, names, r, count));
  return readers.length === 1 ? outs[0] : outs;
}

// Per name the delays from each change to the first sample showing it (median, p95, all), the
// changes never seen, and those whose first differing sample was neither the old colour nor the new
// one (a picture caught part-way).
function judgeChanges(changes, names, { seen, frames }, count) {
  const percentile = (v, p) => v.length ? v[Math.min(v.length - 1, Math.floor(p * v.length))] : null;
  const out = { paintMs: round(changes.reduce((a, c) => a + c.after - c.before, 0) / count) };
  for (const name of names) {
    const delays = [];
    let caughtPartWay = 0;
    let missed = 0;
    changes.forEach((c, i) => {
      const end = changes[i + 1]?.before ?? Infinity;
      const after = seen[name].filter(([at]) => at >= c.before && at < end + 1000);
      const hit = after.find(([, colour]) => near(colour, COLOURS[c.name]));
      if (!hit) { missed++; return; }
      // The paint finished somewhere between the two stamps: count from their middle.
      delays.push(hit[0] - (c.before + c.after) / 2);
      const first = after[0];
      const previous = i ? COLOURS[changes[i - 1].name] : null;
      if (first !== hit && !(previous && near(first[1], previous))) caughtPartWay++;
    });
    delays.sort((a, b) => a - b);
    // No change seen: no figures (null), not zeros.
    const r = (v) => (v == null ? null : round(v));
    out[name] = { medianMs: r(percentile(delays, 0.5)), p95Ms: r(percentile(delays, 0.95)),
                  minMs: r(delays[0]), maxMs: r(delays.at(-1)), missed, caughtPartWay,
                  framesRead: frames[name], delaysMs: delays.map(round) };
  }
  return out;
}

const hex = (rgb) => rgb.map((v) => v.toString(16).padStart(2, '0')).join('');

// One long-lived X connection (x_paint.py) that paints the root or a rectangle of it; `paint`
// resolves with the epoch times just before the request and once the server had done it.
function startPainter(ctx) {
  const painter = spawn('python3', [path.join(path.dirname(new URL(import.meta.url).pathname), 'x_paint.py')],
                        { env: { ...process.env, DISPLAY: ctx.xvfb.display }, stdio: ['pipe', 'pipe', 'inherit'] });
  const painted = createInterface({ input: painter.stdout })[Symbol.asyncIterator]();
  let queue = Promise.resolve();
  return {
    paint(rgb, rect = null) {
      const job = queue.then(async () => {
        painter.stdin.write(`${hex(rgb)}${rect ? ` ${rect.join(' ')}` : ''}\n`);
        const { value, done } = await painted.next();
        if (done) throw new Error('x_paint.py ended');
        const [before, after] = value.split(' ').map(Number);
        return { before, after };
      });
      queue = job.catch(() => {});
      return job;
    },
    stop() { painter.stdin.end(); },
  };
}

// Waits until the middle of the presented picture is near `rgb`; the wait in ms, or the last
// colour seen when `ms` ran out.
async function middleTurns(ctx, s, rgb, ms) {
  const started = performance.now();
  let last = null;
  for (;;) {
    const left = ms - (performance.now() - started);
    last = await ctx.page.call('videoColour', s.name, Math.max(left, 50)).catch(() => null);
    const waited = performance.now() - started;
    if (last && near(last.middle, rgb) && waited <= ms) return { ms: round(waited) };
    if (waited > ms) return { ms: null, waited: round(waited), last: last ? last.middle : 'no picture yet' };
    await sleep(20);
  }
}

// ---- scenarios -------------------------------------------------------------------------------

// The agent's portal session opened with the screen and the input granted.
const portalOpen = (ctx) => agentLine(ctx, /portal: compartilhamento iniciado; tela liberada, mouse e teclado liberados/,
                                      1, 15000, 'the portal session with screen and input');

const scenarios = {

  async 'wayland-screen'(ctx) {
    await portalOpen(ctx);
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected();
      const first = await s.video(500);
      const windowMs = await pictureTurns(ctx, s, WINDOW_COLOUR, 5000);
      const blue = [0, 0, 255];
      ctx.wayland.colour(blue);
      const changeMs = await pictureTurns(ctx, s, blue, 5000);
      ctx.wayland.colour(WINDOW_COLOUR);
      await pictureTurns(ctx, s, WINDOW_COLOUR, 5000);
      return { offerToFirstFrameMs: first.offerToFirstFrameMs,
               frame: `${first.firstFrame.frameWidth}x${first.firstFrame.frameHeight}`, windowMs, changeMs };
    } finally {
      await s.close();
    }
  },

  async 'wayland-input'(ctx) {
    await portalOpen(ctx);
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected();
      const w = ctx.wayland.window;
      const actions = [{ kind: 'mouse_move_to', x: 0.25, y: 0.5 }, { kind: 'mouse_click', button: 'left' },
                       { kind: 'key_text', text: 'Tarvonic 42!' }];
      const sentAt = performance.now();
      for (const [i, action] of actions.entries()) {
        await ctx.page.call('send', s.name, 'input', JSON.stringify({ seq: i + 1, action }));
      }
      const x = Math.round(0.25 * SCREEN.width);
      const y = Math.round(0.5 * SCREEN.height);
      await w.waitLine(new RegExp(`^out: botao 1 ${x} ${y}$`), 5000, `the click at ${x},${y}:\n    ${w.tail()}`);
      await waitTyped(w, 'Tarvonic 42!');
      return { sentToTypedMs: round(performance.now() - sentAt) };
    } finally {
      await s.close();
    }
  },

  async 'wayland-start'(ctx) {
    const pending = ctx.whilePending;
    if (!pending) throw new Error('wayland-start runs with --xwayland');
    if (pending.shown.length) {
      throw new Error(`the agent's window was shown while the portal's question was on the screen (${pending.shown})`);
    }
    if (pending.missing) throw new Error('the journal said a permission was missing before the portal had an answer');
    await agentLine(ctx, /permissão Gravação de Tela: aguardando a resposta ao pedido do portal/, 1, 1, 'the pending screen permission');
    await portalOpen(ctx);
    await agentLine(ctx, /permissão Acessibilidade: liberada/, 1, 5000, 'the input permission granted');
    await sleep(1000);
    const shown = await agentWindowsShown(ctx);
    if (shown.length) throw new Error(`once screen and input were allowed the agent's window is shown (${shown})`);
    return { shownWhilePending: pending.shown.length, shownAfter: shown.length };
  },

  async 'wayland-click-window'(ctx) {
    await portalOpen(ctx);
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected();
      const w = ctx.wayland.window;
      const result = {};
      let seq = 0;
      for (const [shown, at] of [[false, [0.6, 0.3]], [true, [0.75, 0.5]]]) {
        if (shown) {
          ctx.backend.send({ type: 'pair_code', code: '482-913', expires_in_seconds: 600 });
          await agentWindowShownWithin(ctx, 5000, 'after a pairing code');
        } else {
          // Shown already at start (wayland-start says whether it should be): the click goes on all the same.
          result.shownAtStart = (await agentWindowsShown(ctx)).length > 0;
        }
        const sentAt = performance.now();
        await ctx.page.call('send', s.name, 'input', JSON.stringify({ seq: ++seq, action: { kind: 'mouse_move_to', x: at[0], y: at[1] } }));
        await ctx.page.call('send', s.name, 'input', JSON.stringify({ seq: ++seq, action: { kind: 'mouse_click', button: 'left' } }));
        const x = Math.round(at[0] * SCREEN.width);
        const y = Math.round(at[1] * SCREEN.height);
        await w.waitLine(new RegExp(`^out: botao 1 ${x} ${y}$`), 3000,
                         `the click at ${x},${y} with the agent's window ${shown ? 'shown' : 'hidden'}:\n    ${w.tail()}`);
        result[shown ? 'clickWithWindowMs' : 'clickWithoutWindowMs'] = round(performance.now() - sentAt);
      }
      return result;
    } finally {
      await s.close();
    }
  },

  async 'wayland-first-click'(ctx) {
    await portalOpen(ctx);
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected();
      await sleep(500);
      const w = ctx.wayland.window;
      const send = (seq, action) => ctx.page.call('send', s.name, 'input', JSON.stringify({ seq, action }));
      // Back to back, as a tap on the phone's screen sends them.
      const sentAt = performance.now();
      await Promise.all([send(1, { kind: 'mouse_move_to', x: 0.75, y: 0.5 }), send(2, { kind: 'mouse_click', button: 'left' })]);
      const x = Math.round(0.75 * SCREEN.width);
      const y = Math.round(0.5 * SCREEN.height);
      await w.waitLine(new RegExp(`^out: botao 1 ${x} ${y}$`), 1500,
                       `the first click at ${x},${y}${ctx.options.personLeaves ? ' with no other pointer on the seat' : ''}:` +
                       `\n    ${w.tail()}\n    agent:\n    ${ctx.agent.tail(8)}`);
      const clickMs = round(performance.now() - sentAt);
      await send(3, { kind: 'key_text', text: 'ok 7' });
      await waitTyped(w, 'ok 7');
      return { personLeft: ctx.options.personLeaves, sentToPressMs: clickMs };
    } finally {
      await s.close();
    }
  },

  async 'wayland-quit'(ctx) {
    await agentLine(ctx, /portal: compartilhamento iniciado; tela liberada/, 1, 15000, 'the portal session');
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected();
      await pictureTurns(ctx, s, WINDOW_COLOUR, 5000);
      const held = await heldForAgent(ctx);
      if (held.portal.length !== 1 || held.rd.length !== 1 || held.sc.length !== 1 || held.casts.length !== 1 ||
          held.streams.length !== 1) {
        throw new Error(`while the phone watches, the desktop holds for the agent ${JSON.stringify(held)}, ` +
                        'not one portal session, one mutter session of each kind and a screen stream');
      }
      const exitMs = await quitAgent(ctx, 3000);
      const releasedMs = await releasedWithin(ctx, 5000);
      return { heldWhileWatching: held, exitMs, releasedMs };
    } finally {
      await s.forget();
    }
  },

  async 'wayland-closed'(ctx) {
    await portalOpen(ctx);
    const closed = /portal: a sessão de compartilhamento da tela foi encerrada/;
    const screenMissing = /permissão Gravação de Tela: falta/;
    const inputMissing = /permissão Acessibilidade: falta/;
    const inputFailed = /Falha ao aplicar entrada: não foi possível inicializar a injeção de entrada/;
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected();
      await pictureTurns(ctx, s, WINDOW_COLOUR, 5000);
      const counts = [screenMissing, inputMissing].map((re) => agentLines(ctx, re));
      const stoppedAt = performance.now();
      await endAgentsCast(ctx);
      await agentLine(ctx, closed, 1, 5000, "the session's end");
      const journalledMs = round(performance.now() - stoppedAt);
      await agentLine(ctx, screenMissing, counts[0] + 1, 5000, 'the screen permission missing');
      await agentLine(ctx, inputMissing, counts[1] + 1, 5000, 'the input permission missing');

      // No new picture of the desktop reaches the phone.
      const blue = [0, 0, 255];
      ctx.wayland.colour(blue);
      const turned = await middleTurns(ctx, s, blue, 3000);
      if (turned.ms !== null) throw new Error(`the phone saw the desktop turn blue ${turned.ms} ms after the session's end`);

      // Input fails at once with its error, and nothing reaches the window.
      const w = ctx.wayland.window;
      const clicks = w.lines.filter((l) => /^out: botao /.test(l)).length;
      const failed = agentLines(ctx, inputFailed);
      const sentAt = performance.now();
      await ctx.page.call('send', s.name, 'input', JSON.stringify({ seq: 1, action: { kind: 'mouse_move_to', x: 0.5, y: 0.5 } }));
      await ctx.page.call('send', s.name, 'input', JSON.stringify({ seq: 2, action: { kind: 'mouse_click', button: 'left' } }));
      // The move's refusal is said at once; the click's, within the same second, joins its count.
      await agentLine(ctx, inputFailed, failed + 1, 2000, 'the input refused');
      const refusedMs = round(performance.now() - sentAt);
      await sleep(500);
      if (w.lines.filter((l) => /^out: botao /.test(l)).length !== clicks) {
        throw new Error(`a click reached the window after the session's end:\n    ${w.tail()}`);
      }
      if (agentLines(ctx, closed) !== 1) throw new Error(`the session's end was journalled ${agentLines(ctx, closed)} times`);

      // Once the phone has left, the desktop holds nothing more for the agent, its own stream included.
      await s.close();
      const releasedMs = await releasedWithin(ctx, 5000, "the session's end and the phone's leaving");

      // The phone comes back: the agent still answers, with no picture to give, and says why once,
      // not at every capture tick.
      const noCapture = /Não consegui iniciar a captura: o portal encerrou o compartilhamento da tela/;
      const again = await Session.open(ctx, { audio: false });
      try {
        await again.connected();
        await sleep(2000);
        const decoded = (await again.inbound().catch(() => null))?.framesDecoded ?? 0;
        if (decoded > 0) throw new Error(`a phone that came back decoded ${decoded} frames after the session's end`);
        if (agentLines(ctx, noCapture) !== 1) {
          throw new Error(`the capture's failure was said ${agentLines(ctx, noCapture)} times in 2 s, not once`);
        }
      } finally {
        await again.forget();
      }

      const exitMs = await quitAgent(ctx, 3000);
      await releasedWithin(ctx, 5000);
      return { journalledMs, refusedMs, releasedMs, exitMs };
    } finally {
      await s.forget();
    }
  },

  async 'road-cost'(ctx) {
    const colours = [[0x20, 0x40, 0x80], [0xd0, 0x20, 0x20]];
    const paint = async (rgb) => {
      if (ctx.wayland) ctx.wayland.colour(rgb); else await xsetroot(ctx.xvfb.display, `#${hex(rgb)}`);
    };
    if (ctx.wayland) {
      await agentLine(ctx, /portal: compartilhamento iniciado; tela liberada/, 1, 15000, 'the portal session');
    } else {
      await xdotool(ctx.xvfb.display, ['mousemove', String(SCREEN.width - 5), String(SCREEN.height - 5)]);
    }
    await paint(colours[0]);
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected();
      await pictureTurns(ctx, s, colours[0], 10000);
      await sleep(1000);
      const still = await costOver(ctx, s, 10000);
      const changes = [];
      for (let i = 1; i <= 20; i++) {
        const rgb = colours[i % 2];
        const t0 = performance.now();
        await paint(rgb);
        let seen = null;
        while (performance.now() - t0 < 3000) {
          const c = await ctx.page.call('videoColour', s.name, 3000);
          const corners = c.corners.filter((v) => near(v, rgb)).length;
          if (near(c.middle, rgb) || corners >= 3) { seen = performance.now() - t0; break; }
        }
        if (seen !== null) changes.push(seen);
        await sleep(300);
      }
      changes.sort((a, b) => a - b);
      const at = (q) => (changes.length ? round(changes[Math.min(changes.length - 1, Math.floor(q * changes.length))]) : null);
      return { road: ctx.wayland ? 'portal' : 'x11', stillCpuPercent: still.cpuPercent, rssMb: still.rssMb,
               stillDecodedPerSecond: still.decodedPerSecond, changeToPictureMedianMs: at(0.5),
               changeToPictureP95Ms: at(0.95), changesSeen: changes.length };
    } finally {
      await s.close();
    }
  },

  async 'wayland-denied'(ctx) {
    await agentLine(ctx, /portal: a pessoa no computador recusou o compartilhamento/, 1, 15000, 'the refusal');
    await agentLine(ctx, /permissão Gravação de Tela: falta/, 1, 5000, 'the screen permission missing');
    await agentLine(ctx, /permissão Acessibilidade: falta/, 1, 5000, 'the input permission missing');
    let windowShownMs = null;
    if (ctx.options.xwayland) {
      if (ctx.whilePending.shown.length) throw new Error("the agent's window was shown before the refusal");
      windowShownMs = await agentWindowShownWithin(ctx, 5000, 'after the refusal');
    }
    const s = await Session.open(ctx, { audio: false });
    try {
      await s.connected().catch(() => {});
      const stats = await ctx.page.call('inbound', s.name, 'video').catch(() => null);
      await sleep(3000);
      const later = await ctx.page.call('inbound', s.name, 'video').catch(() => null);
      const decoded = later?.framesDecoded ?? 0;
      if (decoded > 0) throw new Error(`the phone decoded ${decoded} frames although the dialog was cancelled`);
      return { framesDecoded: decoded, first: stats?.framesDecoded ?? 0, windowShownMs };
    } finally {
      await s.close();
    }
  },
  async 'agent-still-background'(ctx) {
    // The pointer is drawn into the picture: keep it out of the middle and of the square.
    await xdotool(ctx.xvfb.display, ['mousemove', String(SCREEN.width - 5), String(SCREEN.height - 5)]);
    const painter = startPainter(ctx);
    let running = true;
    const square = (async () => {
      for (let i = 0; running; i++) {
        await painter.paint(i % 2 ? [255, 255, 255] : [0, 0, 0], [0, 0, 48, 48]).catch(() => {});
        await sleep(33);
      }
    })();
    const s = await Session.open(ctx, { show: true });
    try {
      await s.connected();
      const background = await middleTurns(ctx, s, STILL_BACKGROUND, 1000);
      if (background.ms === null) {
        throw new Error(`${background.waited} ms after connecting the middle of the picture is ` +
                        `${JSON.stringify(background.last)}, not the root's ${JSON.stringify(STILL_BACKGROUND)}`);
      }
      const red = [0xd0, 0x20, 0x20];
      await xsetroot(ctx.xvfb.display, `#${hex(red)}`);
      const change = await middleTurns(ctx, s, red, 500);
      if (change.ms === null) {
        throw new Error(`${change.waited} ms after the root turned ${JSON.stringify(red)} the middle of the ` +
                        `picture is ${JSON.stringify(change.last)}`);
      }
      return { connectedToBackgroundMs: background.ms, rootChangeMs: change.ms };
    } finally {
      running = false;
      await Promise.race([square, sleep(3000)]);
      painter.stop();
      await s.close();
    }
  },

  async 'agent-isolated-changes'(ctx) {
    const grey = [0x80, 0x80, 0x80];
    await xsetroot(ctx.xvfb.display, `#${hex(grey)}`);
    await xdotool(ctx.xvfb.display, ['mousemove', String(SCREEN.width - 5), String(SCREEN.height - 5)]);
    const s = await Session.open(ctx, { keyFrameProbe: true, show: true });
    try {
      await s.connected();
      const shown = await middleTurns(ctx, s, grey, 5000);
      if (shown.ms === null) throw new Error(`the picture never showed the grey screen: ${JSON.stringify(shown.last)}`);
      // Long enough still for a receiver to give up on a sender that only sends on change.
      await sleep(3500);
      const flips = 24;
      const linesBefore = ctx.agent.lines.length;
      const [presented, decoded] = await glassToGlass(ctx, ctx.page, [s.name], flips, {
        cycle: ['black', 'white'], rect: [SCREEN.width / 2 - 32, SCREEN.height / 2 - 32, 64, 64], gapMs: [400, 600],
        readers: ['watchPresented', 'watchColours'] });
      const figures = { flips, missedPresented: presented[s.name].missed, missedDecoded: decoded[s.name].missed,
                        presentedMedianMs: presented[s.name].medianMs, decodedMedianMs: decoded[s.name].medianMs,
                        presentedMaxMs: presented[s.name].maxMs, presentedFrames: presented[s.name].framesRead };
      if (figures.missedPresented) {
        throw new Error(`${figures.missedPresented} of ${flips} flips were never presented: ${JSON.stringify(figures)}; ` +
                        `presented delays ${JSON.stringify(presented[s.name].delaysMs)}`);
      }
      // Between the flips the screen is still: the capture tick comes for a frame, a key frame or the
      // repeat, not at every frame period. The agent's statistics (a line every 5 s or so) count the
      // ticks that found no new frame: about 140 a line with a tick at every period.
      figures.idleTicks = ctx.agent.lines.slice(linesBefore).filter((l) => /: Vídeo \d+x\d+:/.test(l))
        .map((l) => Number(/(\d+) tique\(s\) sem quadro novo/.exec(l)?.[1])).filter((n) => Number.isFinite(n));
      if (!figures.idleTicks.length) throw new Error('the agent printed no video statistics during the flips');
      if (Math.max(...figures.idleTicks) > 20) {
        throw new Error(`the capture ticked without a frame ${JSON.stringify(figures.idleTicks)} times a statistics line`);
      }

      // A key frame asked for on a still screen comes at once, without waiting for a change.
      await sleep(1500);
      const before = await s.inbound();
      const asked = await ctx.page.call('requestKeyFrame', s.name, 2000);
      if (asked.keyAt === null) throw new Error('no key frame came within 2 s of the key-frame request');
      figures.keyFrameMs = round(asked.keyAt - asked.requestedAt);
      const after = await s.inbound();
      figures.pliSent = (after.pliCount ?? 0) - (before.pliCount ?? 0);
      if (figures.keyFrameMs > 200) {
        throw new Error(`the key frame came ${figures.keyFrameMs} ms after the request: ${JSON.stringify(figures)}`);
      }
      return figures;
    } finally {
      await s.close();
    }
  },

  async 'agent-latency'(ctx) {
    await xsetroot(ctx.xvfb.display, 'black');
    // The pointer is drawn into both pictures: keep it away from their middles.
    await xdotool(ctx.xvfb.display, ['mousemove', String(SCREEN.width - 5), String(SCREEN.height - 5)]);
    const dir = path.join(ctx.workDir, 'headed');
    mkdirSync(dir, { recursive: true });
    const headed = await launchChromium(ctx.options.chromium, dir, { display: ctx.xvfb.display });
    try {
      const hctx = Object.create(ctx);
      hctx.page = headed.page;
      const s = await Session.open(hctx, { audio: false });
      await s.connected();
      await s.video(500);
      await headed.page.call('hideVideos');
      const share = await headed.page.call('shareScreen', 'share', SCREEN.width, SCREEN.height, 30);
      await sleep(2000);
      const a0 = (await headed.page.call('inbound', s.name, 'video')) ?? {};
      const b0 = (await headed.page.call('inbound', 'share', 'video')) ?? {};
      const t0 = performance.now();
      const g2g = await glassToGlass(ctx, headed.page, [s.name, 'share'], 60);
      const seconds = (performance.now() - t0) / 1000;
      const a1 = (await headed.page.call('inbound', s.name, 'video')) ?? {};
      const b1 = (await headed.page.call('inbound', 'share', 'video')) ?? {};
      await headed.page.call('close', 'share');
      await s.close();
      // The agent's own statistics lines from the measurement (frame rate, capture and encode cost).
      const stats = ctx.agent.lines.filter((l) => /: Vídeo \d+x\d+:/.test(l)).slice(-4).map((l) => l.slice(5));
      const perSecond = (x, y) => round(((y.framesDecoded ?? 0) - (x.framesDecoded ?? 0)) / seconds);
      // Where Chromium's share of the delay goes, per frame over the measurement.
      const receiving = (x, y) => {
        const d = (k) => (y[k] ?? 0) - (x[k] ?? 0);
        return { framesReceived: d('framesReceived'), framesDecoded: d('framesDecoded'), framesDropped: d('framesDropped'),
                 packetsLost: d('packetsLost'), freezes: d('freezeCount'),
                 jitterBufferMs: round((d('jitterBufferDelay') * 1000) / Math.max(1, d('jitterBufferEmittedCount'))),
                 decodeMs: round((d('totalDecodeTime') * 1000) / Math.max(1, d('framesDecoded'))) };
      };
      return {
        agent: { ...g2g[s.name], decodedPerSecond: perSecond(a0, a1), size: `${a1.frameWidth}x${a1.frameHeight}`,
                 stats, receiving: receiving(a0, a1) },
        chromiumShare: { ...g2g.share, decodedPerSecond: perSecond(b0, b1), size: `${b1.frameWidth}x${b1.frameHeight}`,
                         settings: share, receiving: receiving(b0, b1) },
        paintMs: g2g.paintMs, changesPerSecond: round(60 / seconds),
      };
    } finally {
      await headed.context.close().catch(() => {});
    }
  },
  // A measurement, not a check: what streaming to one phone costs the agent on a still screen, with
  // the pointer moving, and with the whole screen changing about 20 times a second.
  async 'agent-cost'(ctx) {
    await xsetroot(ctx.xvfb.display, 'black');
    const s = await Session.open(ctx);
    await s.connected();
    await s.video(500);
    await sleep(1000);
    const still = await costOver(ctx, s, 10000, null);
    const pointer = await costOver(ctx, s, 10000, () => wiggle(ctx, 30));
    const changing = await costOver(ctx, s, 10000, () => animate(ctx, 25));
    await s.close();
    return { still, pointer, changing };
  },
  async 'agent-video'(ctx) {
    await xsetroot(ctx.xvfb.display, 'black');
    const s = await Session.open(ctx);
    const connectedMs = await s.connected();
    checkAnswerFirst(s);
    if (!s.agentCandidates.length && !/^a=candidate:/m.test(s.answer)) throw new Error('the agent gave no candidate');
    // The screen stays still from before the offer: the first picture must come without a change.
    const first = await s.video(500);
    const codec = await ctx.page.call('inboundCodec', s.name, 'video');
    if (codec?.toLowerCase() !== 'video/h264') throw new Error(`the video is decoded as ${codec}, not H.264`);
    // Only the first picture: the agent narrows the stream later when encoding costs too much
    // (a sanitizer build does).
    if (first.firstFrame.frameWidth !== SCREEN.width) {
      throw new Error(`the first picture is ${first.firstFrame.frameWidth}x${first.firstFrame.frameHeight}, ` +
                      `not ${SCREEN.width} wide: ${JSON.stringify(first)}`);
    }
    const colourMs = {};
    for (const name of ['red', 'lime', 'blue', 'white']) colourMs[name] = await showColour(ctx, s, name);
    // Small changes: the pointer (drawn into the picture) moved about 20 times a second. Frames
    // and key frames are counted and reported, not judged.
    const pointerStart = await s.inbound();
    for (let i = 0; i < 40; i++) {
      await xdotool(ctx.xvfb.display, ['mousemove', String(400 + (i % 20) * 10), '300']);
      await sleep(30);
    }
    await sleep(300);
    const pointerEnd = await s.inbound();
    const pointer = { framesDecoded: pointerEnd.framesDecoded - pointerStart.framesDecoded,
                      keyFramesDecoded: pointerEnd.keyFramesDecoded - pointerStart.keyFramesDecoded };

    const before = (await s.inbound()).framesDecoded;
    // As many changes as xsetroot allows with 25 ms between them (about 20 a second).
    const stop = animate(ctx, 25);
    let moving;
    let changesPerSecond;
    try {
      await sleep(500);
      moving = await s.video(3000);
    } finally {
      changesPerSecond = await stop();
    }
    if (!(moving.framesDecoded > before)) throw new Error(`framesDecoded did not rise: ${before} → ${moving.framesDecoded}`);
    const pair = await ctx.page.call('selectedPair', s.name);
    await s.close();
    return {
      offerToAnswerMs: round(s.answerAt - s.offerAt), offerToConnectedMs: round(connectedMs),
      offerToFirstFrameMs: first.offerToFirstFrameMs, codec,
      firstFrame: `${first.firstFrame.frameWidth}x${first.firstFrame.frameHeight}`,
      laterFrame: `${moving.frameWidth}x${moving.frameHeight}`,
      colourChangeToPictureMs: colourMs, pointerMoves: pointer, framesDecoded: moving.framesDecoded,
      screenChangesPerSecond: changesPerSecond, decodeRate: round(moving.rate), chromiumFramesPerSecond: moving.framesPerSecond,
      packetsLost: moving.packetsLost, keyFramesDecoded: moving.keyFramesDecoded, pliCount: moving.pliCount,
      answerSections: mediaSections(s.answer), agentCandidates: s.agentCandidates.length, agentEnded: s.agentEnded,
      selectedPair: pair,
    };
  },

  async 'agent-input'(ctx) {
    if (!ctx.options.xRecorder) throw new Error('agent-input needs --x-recorder PATH');
    await xsetroot(ctx.xvfb.display, 'black');
    const recorder = new Child(ctx.options.xRecorder, [], { env: { ...process.env, DISPLAY: ctx.xvfb.display },
                                                            tag: 'recorder' });
    try {
      await recorder.waitLine(/^out: pronto /, 10000, 'its window');
      const s = await Session.open(ctx, { audio: false });
      await s.connected();
      const greeting = await ctx.page.call('nextMessage', s.name, 'perguntas', 5000).catch((e) => {
        throw new Error(`"perguntas": no greeting: ${firstLine(e.message)}${s.diagnosis()}`);
      });
      if (JSON.parse(greeting).tipo !== 'pronto') throw new Error(`the first message on "perguntas" is ${greeting}`);
      const actions = [{ kind: 'mouse_move_to', x: 0.25, y: 0.5 }, { kind: 'mouse_click', button: 'left' },
                       { kind: 'key_text', text: 'Olá ç' }];
      const sentAt = performance.now();
      for (const [i, action] of actions.entries()) {
        await ctx.page.call('send', s.name, 'input', JSON.stringify({ seq: i + 1, action }));
      }
      // The pointer lands at a quarter of the width and half the height, then clicks there.
      const x = Math.round(0.25 * SCREEN.width);
      const y = Math.round(0.5 * SCREEN.height);
      await recorder.waitLine(new RegExp(`^out: motion ${x} ${y} `), 5000, `the pointer at ${x},${y}`);
      await recorder.waitLine(/^out: button_release 1 /, 5000, 'the click');
      const typed = () => recorder.lines.map((l) => /^out: key_press \S+ 0x[0-9a-f]+ (.*)$/.exec(l)?.[1] ?? '').join('');
      const deadline = performance.now() + 5000;
      while (typed() !== 'Olá ç' && performance.now() < deadline) await sleep(50);
      if (typed() !== 'Olá ç') throw new Error(`typed ${JSON.stringify(typed())}, not "Olá ç":\n    ${recorder.tail(20)}`);
      const ms = round(performance.now() - sentAt);
      const events = recorder.lines.filter((l) => /^out: (motion|button|key)/.test(l)).length;
      await s.close();
      return { sentToTypedMs: ms, events };
    } finally {
      recorder.child.stdin.end();
      await recorder.stop();
    }
  },
  async 'agent-channels'(ctx) {
    await xsetroot(ctx.xvfb.display, 'blue');
    const s = await Session.open(ctx, { audio: false });
    await s.connected();
    checkAnswerFirst(s);
    const sections = mediaSections(s.answer);
    if (sections.includes('audio') || !sections.includes('video')) {
      throw new Error(`an offer without audio was answered with sections ${JSON.stringify(sections)}`);
    }
    const next = (ms) => ctx.page.call('nextMessage', s.name, 'perguntas', ms);
    let greeting;
    try {
      greeting = JSON.parse(await next(5000));
    } catch (e) {
      throw new Error(`"perguntas": no greeting: ${firstLine(e.message)}${s.diagnosis()}`);
    }
    if (greeting.tipo !== 'pronto') throw new Error(`the first message on "perguntas" is ${JSON.stringify(greeting)}`);

    await ctx.page.call('send', s.name, 'perguntas', '{"id":7,"tipo":"nada"}');
    let erro;
    try {
      erro = JSON.parse(await next(5000));
    } catch (e) {
      throw new Error(`"perguntas": no answer to {"id":7,"tipo":"nada"}: ${firstLine(e.message)}${s.diagnosis()}`);
    }
    if (typeof erro.erro !== 'string' || erro.id !== 7) {
      throw new Error(`{"id":7,"tipo":"nada"} was answered with ${JSON.stringify(erro)}, not an "erro" with id 7`);
    }

    // The three questions, sent back to back: each answered once with its own id (the largest
    // 64-bit one too), in whatever order their work ends, with every object's keys sorted.
    const asked = { 1: 'primeiro_plano', 2: 'programas_abertos', '18446744073709551615': 'metricas' };
    for (const [id, tipo] of Object.entries(asked)) {
      await ctx.page.call('send', s.name, 'perguntas', `{"id":${id},"tipo":"${tipo}"}`);
    }
    const answers = {};
    while (Object.keys(answers).length < 3) {
      let text;
      try {
        text = await next(10000);
      } catch (e) {
        throw new Error(`"perguntas": answers so far ${JSON.stringify(answers)}: ${firstLine(e.message)}${s.diagnosis()}`);
      }
      const id = /^\{"id":(\d+),"resposta":/.exec(text)?.[1];
      if (!id || !(id in asked) || id in answers) throw new Error(`"perguntas": unexpected answer ${text}`);
      answers[id] = text;
    }
    const sortedKeys = (v) => {
      if (Array.isArray(v)) return v.every(sortedKeys);
      if (v === null || typeof v !== 'object') return true;
      const keys = Object.keys(v);
      return keys.every((k, i) => i === 0 || keys[i - 1] < k) && keys.every((k) => sortedKeys(v[k]));
    };
    const value = (id) => JSON.parse(answers[id].replace(/^\{"id":\d+,/, '{'));
    for (const id of Object.keys(asked)) {
      if (!sortedKeys(value(id))) throw new Error(`"perguntas": keys out of order in ${answers[id]}`);
    }
    const frente = value(1).resposta;
    if (frente === null || typeof frente !== 'object' || !('app' in frente)) {
      throw new Error(`"primeiro_plano" was answered with ${answers[1]}`);
    }
    if (!Array.isArray(value(2).resposta)) throw new Error(`"programas_abertos" was answered with ${answers[2]}`);
    const metricas = value('18446744073709551615').resposta;
    if (!(metricas?.memory_total > 0) || !(metricas.disk_total > 0) || typeof metricas.cpu_percent !== 'number') {
      throw new Error(`"metricas" was answered with ${answers['18446744073709551615']}`);
    }
    if (await next(1000).catch(() => null)) throw new Error('"perguntas": an answer came twice');

    // The picture comes without audio, and "pronto" stays the only greeting.
    const video = await s.video(500);
    await sleep(1000);
    const log = await ctx.page.call('channelLog', s.name, 'perguntas');
    const greetings = log.filter((m) => { try { return JSON.parse(m).tipo === 'pronto'; } catch { return false; } });
    if (greetings.length !== 1) throw new Error(`"pronto" came ${greetings.length} times: ${JSON.stringify(log)}`);
    const inputLog = await ctx.page.call('channelLog', s.name, 'input');
    await s.close();
    return { answerSections: sections, greeting, erro, perguntas: log, answers, inputMessages: inputLog.length,
             frame: `${video.frameWidth}x${video.frameHeight}`, offerToFirstFrameMs: video.offerToFirstFrameMs };
  },

  async 'agent-second'(ctx) {
    const a = await Session.open(ctx);
    await a.connected();
    await a.video(200);
    const stop = animate(ctx, 100);
    try {
      const b = await Session.open(ctx);
      await b.connected();
      checkAnswerFirst(b);
      const bVideo = await b.video(1000);
      if (!(bVideo.rate > 0)) throw new Error(`the second session's picture does not move: ${JSON.stringify(bVideo)}`);

      b.closeAtAgent();
      await sleep(1500);  // frames already on the way
      const bAt = (await b.inbound()).framesDecoded;
      const aAt = (await a.inbound()).framesDecoded;
      await sleep(2000);
      const bAfter = (await b.inbound()).framesDecoded;
      const aAfter = (await a.inbound()).framesDecoded;
      const bState = await ctx.page.call('state', b.name);
      await b.forget();
      if (bAfter !== bAt) throw new Error(`after webrtc_close the closed session still decodes: ${bAt} → ${bAfter}`);
      if (!(aAfter > aAt)) throw new Error(`after closing the second session the first stopped: ${aAt} → ${aAfter}`);
      await a.close();
      return { secondFirstFrameMs: bVideo.offerToFirstFrameMs, secondRate: round(bVideo.rate),
               secondPli: bVideo.pliCount, firstFramesOverTwoSeconds: aAfter - aAt, secondStatesAfterClose: bState.states,
               secondChannelsAfterClose: bState.channels };
    } finally {
      await stop();
    }
  },

  'agent-relay-udp': (ctx) => relayVideo(ctx, 'udp'),
  'agent-relay-tcp': (ctx) => relayVideo(ctx, 'tcp'),
};

// Chromium relay-only through a coturn serving `transport`; the agent keeps its host candidates.
async function relayVideo(ctx, transport) {
  const turn = await startTurn(ctx.workDir, transport, { exe: ctx.options.turnserver });
  ctx.cleanups.push(() => turn.stop());
  try {
    await xsetroot(ctx.xvfb.display, 'lime');
    const s = await Session.open(ctx, {
      config: { iceServers: [{ urls: turn.url, username: TURN_USER, credential: TURN_PASS }], iceTransportPolicy: 'relay' },
    });
    await s.connected();
    const pair = await ctx.page.call('selectedPair', s.name);
    if (!pair || pair.local.type !== 'relay' || pair.local.relayProtocol !== transport) {
      throw new Error(`selected pair is not through TURN/${transport}: ${JSON.stringify(pair)}`);
    }
    const video = await s.video(500);
    const colourMs = await showColour(ctx, s, 'red');
    await s.close();
    return { offerToFirstFrameMs: video.offerToFirstFrameMs, frame: `${video.frameWidth}x${video.frameHeight}`,
             colourChangeToPictureMs: colourMs, selectedPair: pair };
  } catch (e) {
    throw new Error(`${e.message}\n  coturn log (last lines):\n    ${turn.log.slice(-15).join('\n    ')}`);
  } finally {
    await turn.stop();
  }
}

// ---- the JPEG stream --------------------------------------------------------------------------

const isJpeg = (m) => m.text.startsWith('[binary ');
const jpegs = (ctx) => ctx.backend.messages.filter(isJpeg);
const jpegBytes = (m) => Number(/\[binary (\d+) bytes\]/.exec(m.text)?.[1]);

// Waits until more than `count` binary messages have reached the backend; returns the wait in ms.
async function nextJpeg(ctx, count, ms, what) {
  const started = performance.now();
  while (jpegs(ctx).length <= count) {
    if (performance.now() - started > ms) {
      throw new Error(`no JPEG frame ${what} within ${ms} ms (${jpegs(ctx).length} so far)\n  agent (last lines):\n` +
                      `      ${ctx.agent.lines.slice(-12).join('\n      ')}`);
    }
    await sleep(10);
  }
  return round(performance.now() - started);
}

// Watches `ms` and fails when a binary message arrives meanwhile.
async function noJpeg(ctx, ms, what) {
  const count = jpegs(ctx).length;
  await sleep(ms);
  const more = jpegs(ctx).length - count;
  if (more) throw new Error(`${more} JPEG frame(s) ${what}`);
}

// Sessions an earlier scenario left open would keep the agent on video and silence JPEG.
async function closeOpenSessions(ctx) {
  for (const s of ctx.sessions.values()) if (!s.closedAtAgent && s.close) await s.close();
}

// ---- aiortc as the phone ---------------------------------------------------------------------

// aiortc starts its connectivity checks as soon as it has the answer, with the remote candidates it
// has by then, and fails when there are none; trickled candidates come too late for it. So the
// answer is held until the agent's end of gathering and handed over with the candidates written
// into it, each under the media section its sdp_mid names (the agent sends an empty one), else
// under its sdp_mline_index, else under the first.
function answerWithCandidates(sdp, candidates) {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  const sections = sdp.split(/(?=^m=)/m);
  const midOf = (section) => /^a=mid:(\S+)/m.exec(section)?.[1] ?? null;
  const target = (c) => {
    const i = sections.findIndex((sec, k) => k > 0 && c.mid != null && midOf(sec) === String(c.mid));
    return i > 0 ? i : (c.index != null && sections[c.index + 1] ? c.index + 1 : 1);
  };
  const added = new Map();
  for (const c of candidates) {
    const line = `a=${c.candidate.replace(/^a=/, '')}`;
    const i = target(c);
    added.set(i, [...(added.get(i) ?? []), line]);
  }
  for (const [i, lines] of added) {
    const body = sections[i].endsWith(eol) ? sections[i] : sections[i] + eol;
    sections[i] = body + [...lines, 'a=end-of-candidates'].join(eol) + eol;
  }
  return sections.join('');
}

class AiortcPhone {
  static async open(ctx, args = ['--every', '5']) {
    const p = new AiortcPhone(ctx, `sessao-aiortc-${++sessionCount}`);
    ctx.sessions.set(p.id, p);
    p.process = new Child('/usr/bin/python3', [new URL('aiortc_phone.py', import.meta.url).pathname, ...args],
                          { tag: 'aiortc', onLine: (stream, line) => { if (stream === 'out') p.received(line); } });
    ctx.cleanups.push(() => p.process.stop());
    const offer = await p.wait((m) => m.type === 'offer', 10000, 'offer');
    p.offerAt = performance.now();
    p.offer = offer.sdp;
    ctx.backend.send({ type: 'webrtc_offer', session_id: p.id, sdp: offer.sdp });
    return p;
  }

  constructor(ctx, id) {
    this.ctx = ctx;
    this.id = id;
    this.events = [];
    this.waiters = new Set();
    this.candidates = [];
    this.answer = undefined;
    this.handedOver = false;
  }

  received(line) {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    m.at = performance.now();
    this.events.push(m);
    for (const w of this.waiters) w();
  }

  wait(match, ms, what) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const hit = this.events.find(match);
        if (hit) return done(resolve, hit);
        const error = this.events.find((m) => m.type === 'error');
        if (error) return done(reject, new Error(`aiortc: ${error.error}`));
        if (this.process.exit) {
          done(reject, new Error(`aiortc exited (${JSON.stringify(this.process.exit)}) before ${what}:\n    ` +
                                 this.process.tail()));
        }
      };
      const done = (fn, v) => { clearTimeout(timer); this.waiters.delete(check); fn(v); };
      const timeout = () => new Error(`aiortc: no ${what} within ${ms} ms:\n    ${this.process.tail()}\n` +
                                      `  agent (last lines):\n      ${this.ctx.agent.lines.slice(-12).join('\n      ')}`);
      const timer = setTimeout(() => done(reject, timeout()), ms);
      this.waiters.add(check);
      check();
    });
  }

  fromAgent(msg) {
    if (msg.type === 'webrtc_answer') {
      this.answer = msg.sdp;
      this.answerAt = performance.now();
      // Should the end of gathering never come, the answer goes with what there is.
      this.fallback = setTimeout(() => this.handOver(), 5000);
    } else if (msg.type === 'webrtc_ice') {
      if (msg.candidate === '') {
        this.agentEnded = true;
        if (this.answer !== undefined) this.handOver();
      } else {
        this.candidates.push({ candidate: msg.candidate, mid: msg.sdp_mid ?? null, index: msg.sdp_mline_index ?? null });
      }
    }
  }

  handOver() {
    if (this.handedOver || this.answer === undefined) return;
    this.handedOver = true;
    clearTimeout(this.fallback);
    this.sdpGiven = answerWithCandidates(this.answer, this.candidates);
    this.process.child.stdin.write(`${JSON.stringify({ type: 'answer', sdp: this.sdpGiven })}\n`);
  }

  frames() { return this.events.filter((m) => m.type === 'frame'); }

  async close() {
    this.closedAtAgent = true;
    this.ctx.backend.send({ type: 'webrtc_close', session_id: this.id });
    this.process.child.stdin.write('{"type":"close"}\n');
    const deadline = performance.now() + 5000;
    while (!this.process.exit && performance.now() < deadline) await sleep(50);
    await this.process.stop();
  }
}

Object.assign(scenarios, {
  async 'agent-jpeg'(ctx) {
    await closeOpenSessions(ctx);
    await xsetroot(ctx.xvfb.display, 'black');
    await sleep(300);
    let s = null;
    let streaming = false;
    const start = () => { streaming = true; ctx.backend.send({ type: 'start_stream', max_fps: 10 }); };
    const stop = () => { streaming = false; ctx.backend.send({ type: 'stop_stream' }); };
    try {
      // A still screen: one frame, then none.
      let count = jpegs(ctx).length;
      start();
      const startToFirstMs = await nextJpeg(ctx, count, 3000, 'after start_stream');
      const first = jpegs(ctx).at(-1);
      await noJpeg(ctx, 1200, 'came after the first one while the screen stayed still');

      // One change: one frame, then still again.
      count = jpegs(ctx).length;
      await xsetroot(ctx.xvfb.display, 'red');
      const changeToFrameMs = await nextJpeg(ctx, count, 2000, 'after the screen turned red');
      await sleep(1000);
      const afterChange = jpegs(ctx).length - count;
      if (afterChange !== 1) throw new Error(`one change of the screen gave ${afterChange} JPEG frames`);

      // A moving screen: no more frames than max_fps allows.
      count = jpegs(ctx).length;
      const stopAnimation = animate(ctx, 25);
      const movingStarted = performance.now();
      await sleep(2000);
      const movingFrames = jpegs(ctx).length - count;
      const movingSeconds = (performance.now() - movingStarted) / 1000;
      const changesPerSecond = await stopAnimation();
      const jpegPerSecond = round(movingFrames / movingSeconds);
      if (jpegPerSecond > 10 * 1.2) throw new Error(`${jpegPerSecond} JPEG frames a second with max_fps 10`);
      if (movingFrames < 2) throw new Error(`only ${movingFrames} JPEG frames in 2 s of a changing screen`);

      stop();
      await sleep(300);  // a frame already on its way
      await xsetroot(ctx.xvfb.display, 'blue');
      await noJpeg(ctx, 1200, 'came after stop_stream and a change of the screen');

      // Video wins: a connected session silences JPEG; its close brings JPEG back.
      count = jpegs(ctx).length;
      start();
      const restartToFrameMs = await nextJpeg(ctx, count, 3000, 'after the second start_stream');
      s = await Session.open(ctx);
      await s.connected();
      const video = await s.video(300);
      await sleep(300);  // a frame already on its way
      count = jpegs(ctx).length;
      const colourMs = await showColour(ctx, s, 'lime');
      await noJpeg(ctx, 1000, 'came while a session was connected and its picture followed the screen');
      const sessionJpegs = jpegs(ctx).length - count;
      await s.close();
      s = null;
      count = jpegs(ctx).length;
      const closeToFrameMs =
        await nextJpeg(ctx, count, 3000, 'after webrtc_close of the only session (the screen changed meanwhile)');
      count = jpegs(ctx).length;
      await xsetroot(ctx.xvfb.display, 'white');
      const laterChangeMs = await nextJpeg(ctx, count, 2000, 'after the screen turned white, back on JPEG');
      return {
        startToFirstMs, firstBytes: jpegBytes(first), changeToFrameMs, jpegPerSecond,
        screenChangesPerSecond: changesPerSecond,
        restartToFrameMs, videoFirstFrame: `${video.firstFrame.frameWidth}x${video.firstFrame.frameHeight}`,
        videoColourMs: colourMs, jpegWhileVideo: sessionJpegs, closeToFrameMs, laterChangeMs,
        jpegTotal: jpegs(ctx).length,
      };
    } finally {
      if (s) await s.close();
      if (streaming) stop();
    }
  },

  async 'agent-aiortc'(ctx) {
    await xsetroot(ctx.xvfb.display, 'black');
    const p = await AiortcPhone.open(ctx);
    // aiortc 1.4 hands a picture to its decoder only when a packet of the next one arrives, and the
    // agent sends nothing while the screen is still: the pointer, drawn into the picture, keeps
    // moving (away from the middle and the corners that are judged) so that each picture is followed.
    const stopPointer = wiggle(ctx);
    try {
      const size = await p.wait((m) => m.type === 'frame', ctx.options.connectMs, 'decoded picture');
      await p.wait((m) => m.type === 'state' && m.state === 'connected', 1000, 'connected state');
      const offerToFirstFrameMs = round(size.at - p.offerAt);
      if (size.width !== SCREEN.width || size.height !== SCREEN.height) {
        throw new Error(`aiortc's first picture is ${size.width}x${size.height}, not ${SCREEN.width}x${SCREEN.height}`);
      }
      const colourMs = {};
      for (const name of ['red', 'lime', 'blue']) {
        const started = performance.now();
        const since = p.events.length;
        await xsetroot(ctx.xvfb.display, name);
        // The mean tells, and a window of the agent may cover part of the screen: the middle or three corners.
        const seen = (m) => near(m.middle, COLOURS[name]) || m.corners.filter((c) => near(c, COLOURS[name])).length >= 3;
        try {
          await p.wait((m) => m.type === 'frame' && p.events.indexOf(m) >= since && seen(m), 5000, `${name} picture`);
        } catch (e) {
          throw new Error(`${firstLine(e.message)}: last picture ${JSON.stringify(p.frames().at(-1))}`);
        }
        colourMs[name] = round(performance.now() - started);
      }
      await p.wait((m) => m.type === 'message' && m.label === 'perguntas', 5000, 'message on "perguntas"');
      await sleep(1000);
      const perguntas = p.events.filter((m) => m.type === 'message' && m.label === 'perguntas').map((m) => m.text);
      const greetings = perguntas.filter((t) => { try { return JSON.parse(t).tipo === 'pronto'; } catch { return false; } });
      if (greetings.length !== 1) throw new Error(`"pronto" came ${greetings.length} times: ${JSON.stringify(perguntas)}`);
      const frames = p.frames();
      const last = frames.at(-1);
      const sizes = [...new Set(frames.map((f) => `${f.width}x${f.height}`))];
      const connectedAt = p.events.find((m) => m.type === 'state' && m.state === 'connected').at;
      await p.close();
      return {
        offerToAnswerMs: round(p.answerAt - p.offerAt), offerToConnectedMs: round(connectedAt - p.offerAt),
        offerToFirstFrameMs, colourChangeToPictureMs: colourMs, picturesDecoded: last.n, sizes,
        lastMean: last.mean, perguntas, agentCandidates: p.candidates.length, agentEnded: !!p.agentEnded,
        candidatesInAnswerSdp: (p.answer.match(/^a=candidate:/gm) ?? []).length,
        answerSections: mediaSections(p.answer),
      };
    } finally {
      await stopPointer();
      if (!p.closedAtAgent) await p.close();
    }
  },
});

// ---- the computer's sound ----------------------------------------------------------------------

// pacat playing into the rig's sink with a 10 ms buffer (or `latencyMs`): silence until `tone` is
// called, which queues `ms` of a 1 kHz sine (half scale) and gives the wall-clock time it was handed over.
function tonePlayer(ctx, latencyMs = 10) {
  const p = spawn('/usr/bin/pacat', ['--playback', '--device=vsink', '--format=s16le', '--rate=48000', '--channels=2',
                                     `--latency-msec=${latencyMs}`],
                  { env: { ...process.env, PULSE_SERVER: ctx.pulse.server }, stdio: ['pipe', 'ignore', 'inherit'] });
  p.stdin.on('error', () => {});
  const samples = (ms, hz) => {
    const frames = Math.round((48000 * ms) / 1000);
    const b = Buffer.alloc(frames * 4);
    for (let i = 0; i < frames; i++) {
      const v = hz ? Math.round(16383 * Math.sin((2 * Math.PI * hz * i) / 48000)) : 0;
      b.writeInt16LE(v, 4 * i);
      b.writeInt16LE(v, 4 * i + 2);
    }
    return b;
  };
  p.stdin.write(samples(200, 0));
  return {
    tone(ms) { const at = Date.now(); p.stdin.write(samples(ms, 1000)); return at; },
    async stop() {
      if (p.exitCode !== null || p.signalCode !== null) return;  // gone with its server
      p.stdin.end();
      const gone = new Promise((r) => p.once('exit', r));
      const timer = setTimeout(() => p.kill('SIGKILL'), 3000);
      await gone;
      clearTimeout(timer);
    },
  };
}

const agentLines = (ctx, re) => ctx.agent.lines.filter((l) => re.test(l)).length;

async function agentLine(ctx, re, count, ms, what) {
  const started = performance.now();
  while (agentLines(ctx, re) < count) {
    if (performance.now() - started > ms) {
      throw new Error(`no ${what} from the agent within ${ms} ms:\n    ${ctx.agent.tail(12)}`);
    }
    await sleep(20);
  }
}

Object.assign(scenarios, {
  async 'agent-audio'(ctx) {
    await closeOpenSessions(ctx);
    const on = /Áudio: ligado$/;
    const offLast = /Áudio: desligado \(ninguém ouvindo\)$/;
    const offMessage = /Áudio: desligado$/;
    const on0 = agentLines(ctx, on);
    const offLast0 = agentLines(ctx, offLast);
    const player = tonePlayer(ctx);
    const sessions = [];
    try {
      // Two offers with audio: one capture.
      const a = await Session.open(ctx);
      sessions.push(a);
      await a.connected();
      if (!mediaSections(a.answer).includes('audio')) {
        throw new Error(`an offer with audio was answered with sections ${JSON.stringify(mediaSections(a.answer))}`);
      }
      await ctx.page.call('audioListen', a.name);
      const b = await Session.open(ctx);
      sessions.push(b);
      await b.connected();
      await agentLine(ctx, on, on0 + 1, 3000, '"Áudio: ligado"');
      await sleep(500);
      if (agentLines(ctx, on) !== on0 + 1) throw new Error(`two offers with audio started ${agentLines(ctx, on) - on0} captures`);
      const unavailable = ctx.agent.lines.filter((l) => /Áudio indisponível/.test(l));
      if (unavailable.length) throw new Error(`the agent had no sound: ${unavailable.join('; ')}`);

      // A fresh null sink's monitor starts after about 2 s; then a steady tone.
      await sleep(2500);
      player.tone(3000);
      await sleep(300);
      const peak = await ctx.page.call('audioPeak', a.name, 2000);
      if (!(Math.abs(peak.peakHz - 1000) <= 2 * peak.binHz)) {
        throw new Error(`Chromium heard its strongest tone at ${round(peak.peakHz)} Hz, not near 1000 Hz: ${JSON.stringify(peak)}`);
      }
      await sleep(1500);

      // Tone start → Chromium's level rising, a few times, once Chromium's jitter buffer has shed
      // what came before its playout started.
      await sleep(3000);
      const inboundBefore = await ctx.page.call('inbound', a.name, 'audio');
      const delays = [];
      const onsets = [];
      for (let i = 0; i < 5; i++) {
        const watching = ctx.page.call('audioOnset', a.name, 600, 4000, 0.1);
        await sleep(900 + Math.random() * 100);
        const at = player.tone(400);
        const o = await watching;
        onsets.push(o);
        if (o.onsetAt != null && o.onsetAt >= at) delays.push(o.onsetAt - at);
        await sleep(1200);
      }
      const inboundAfter = await ctx.page.call('inbound', a.name, 'audio');
      const receiving = (() => {
        const d = (k) => (inboundAfter?.[k] ?? 0) - (inboundBefore?.[k] ?? 0);
        return { jitterBufferMs: round((d('jitterBufferDelay') * 1000) / Math.max(1, d('jitterBufferEmittedCount'))),
                 jitterBufferTargetMs: round((d('jitterBufferTargetDelay') * 1000) / Math.max(1, d('jitterBufferEmittedCount'))),
                 packetsReceived: d('packetsReceived'), packetsLost: d('packetsLost'), concealedSamples: d('concealedSamples'),
                 insertedForDeceleration: d('insertedSamplesForDeceleration'),
                 removedForAcceleration: d('removedSamplesForAcceleration') };
      })();
      const inOrder = [...delays];
      delays.sort((x, y) => x - y);
      if (delays.length < 3) throw new Error(`the tone's start was seen ${delays.length} times of 5: ${JSON.stringify(onsets)}`);

      // The sound's cost: the agent's CPU with the capture on, then with it off (the sessions stay).
      const tone = setInterval(() => player.tone(500), 500);
      let withSound;
      let without;
      try {
        withSound = await costOver(ctx, a, 6000, null);
        const off0 = agentLines(ctx, offMessage);
        ctx.backend.send({ type: 'audio', enabled: false, gain: 1 });
        await agentLine(ctx, offMessage, off0 + 1, 3000, '"Áudio: desligado"');
        without = await costOver(ctx, a, 6000, null);
      } finally {
        clearInterval(tone);
      }
      ctx.backend.send({ type: 'audio', enabled: true, gain: 1 });
      await agentLine(ctx, on, on0 + 2, 3000, 'second "Áudio: ligado"');

      // Closing one of two peers keeps the capture; closing the last stops it.
      await b.close();
      await sleep(800);
      if (agentLines(ctx, offLast) !== offLast0) throw new Error('closing one of two peers stopped the sound');
      await a.close();
      await agentLine(ctx, offLast, offLast0 + 1, 3000, '"Áudio: desligado (ninguém ouvindo)"');
      return {
        peakHz: round(peak.peakHz), peakDb: round(peak.peakDb), binHz: round(peak.binHz),
        packetsReceived: peak.packetsReceived,
        toneToChromiumMs: { median: delays[Math.floor(delays.length / 2)], inOrder }, receiving,
        audioCpuPercent: round(withSound.cpuPercent - without.cpuPercent),
        agentCpuPercent: { withSound: withSound.cpuPercent, without: without.cpuPercent },
        reports: ctx.agent.lines.filter((l) => /Áudio: \d+ quadros/.test(l)).map((l) => l.slice(5)),
      };
    } finally {
      for (const s of sessions) if (!s.closedAtAgent) await s.close();
      await player.stop();
    }
  },
});

Object.assign(scenarios, {
  async 'agent-audio-slow-server'(ctx) {
    await closeOpenSessions(ctx);
    const on = /Áudio: ligado$/;
    const on0 = agentLines(ctx, on);
    const stoppedMs = 5000;
    const pid = ctx.pulse.child.pid;
    let resumed = false;
    const resume = () => { if (!resumed) { resumed = true; process.kill(pid, 'SIGCONT'); } };
    process.kill(pid, 'SIGSTOP');
    const timer = setTimeout(resume, stoppedMs);
    let s;
    try {
      s = await Session.open(ctx);
      const connectedMs = round(await s.connected());
      const video = await s.video(100);
      if (resumed) {
        throw new Error(`the first picture came ${video.offerToFirstFrameMs} ms after the offer, once the sound ` +
                        `server (stopped for ${stoppedMs} ms) answered\n    ${ctx.agent.tail(12)}`);
      }
      if (agentLines(ctx, on) !== on0) throw new Error('"Áudio: ligado" while the sound server was stopped');
      resume();
      await agentLine(ctx, on, on0 + 1, 8000, '"Áudio: ligado" once the sound server answers');
      return { connectedMs, firstPictureMs: video.offerToFirstFrameMs };
    } finally {
      clearTimeout(timer);
      resume();
      if (s) await s.close();
    }
  },

  async 'agent-audio-restart'(ctx) {
    await closeOpenSessions(ctx);
    const on = /Áudio: ligado$/;
    const ended = /Som do computador: a captura parou: /;
    const back = /Som do computador: captura retomada na tentativa \d+$/;
    const on0 = agentLines(ctx, on);
    const ended0 = agentLines(ctx, ended);
    const back0 = agentLines(ctx, back);
    let player = tonePlayer(ctx);
    const tone = setInterval(() => player.tone(500), 500);
    const sessions = [];
    try {
      const a = await Session.open(ctx);
      sessions.push(a);
      await a.connected();
      await ctx.page.call('audioListen', a.name);
      await agentLine(ctx, on, on0 + 1, 3000, '"Áudio: ligado"');
      // A fresh null sink's monitor starts after about 2 s.
      const before = await ctx.page.call('audioOnset', a.name, 0, 6000, 0.1);
      if (before.onsetAt == null) throw new Error(`no tone before the restart: ${JSON.stringify(before)}`);

      // The server goes (and the player with it); a second phone joins while none runs.
      await ctx.pulse.stop();
      await agentLine(ctx, ended, ended0 + 1, 3000, '"a captura parou"');
      const b = await Session.open(ctx);
      sessions.push(b);
      await b.connected();
      await ctx.page.call('audioListen', b.name);
      await sleep(1500);

      // The server comes back on the same socket, and the tone with it.
      ctx.pulse = await startPulse(ctx);
      const backAt = Date.now();
      player = tonePlayer(ctx);
      player.tone(500);
      const heard = await Promise.all(sessions.map((s) => ctx.page.call('audioOnset', s.name, 0, 8000, 0.1)));
      const ms = heard.map((h) => (h.onsetAt == null ? null : h.onsetAt - backAt));
      if (ms.some((m) => m == null)) {
        throw new Error(`the tone did not come back within 8 s of the server (first phone, joining phone): ` +
                        `${JSON.stringify(heard)}\n    ${ctx.agent.tail(12)}`);
      }
      if (agentLines(ctx, on) !== on0 + 1) throw new Error(`${agentLines(ctx, on) - on0} captures started, not one`);
      await agentLine(ctx, back, back0 + 1, 1000, '"captura retomada"');
      return {
        serverBackToToneMs: { listening: ms[0], joinedWhileDown: ms[1] },
        journal: ctx.agent.lines.filter((l) => /Som do computador: (a captura parou|a tentativa|captura retomada|primeiro bloco)/.test(l))
          .map((l) => l.slice(5)),
      };
    } finally {
      clearInterval(tone);
      for (const s of sessions) if (!s.closedAtAgent) await s.close();
      await player.stop();
    }
  },
});

// ---- the computer's sound beside the picture --------------------------------------------------

const epochMs = () => performance.timeOrigin + performance.now();
const spread = (v) => {
  const sorted = v.filter((x) => x != null).sort((a, b) => a - b);
  if (!sorted.length) return null;
  const at = (q) => round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]);
  return { medianMs: at(0.5), p10Ms: at(0.1), p90Ms: at(0.9), n: sorted.length };
};

// parec recording the rig's sink monitor: when each sound onset reached the sink, that is when the
// sink handed on the piece that holds it, which the agent's stream gets at the same time. It asks for
// longer pieces than the agent, so that the agent's ask (or the player's) decides how the sink hands
// its sound on. `onsets()` gives the wall-clock time (ms) of each piece holding a frame where the
// sound starts after 100 ms of quiet.
function sinkReference(ctx) {
  const p = spawn('/usr/bin/parec', ['--record', '--device=vsink.monitor', '--format=s16le', '--rate=48000',
                                     '--channels=2', '--raw', '--latency-msec=100'],
                  { env: { ...process.env, PULSE_SERVER: ctx.pulse.server }, stdio: ['ignore', 'pipe', 'inherit'] });
  const onsets = [];
  let quiet = 0;
  let rest = Buffer.alloc(0);
  p.stdout.on('data', (d) => {
    const arrived = epochMs();
    const b = rest.length ? Buffer.concat([rest, d]) : d;
    const whole = b.length - (b.length % 4);
    let onset = false;
    for (let i = 0; i < whole; i += 4) {
      if (Math.abs(b.readInt16LE(i)) > 1638) {
        if (quiet >= 4800) onset = true;
        quiet = 0;
      } else {
        quiet++;
      }
    }
    rest = b.subarray(whole);
    if (onset) onsets.push(arrived);
  });
  return { onsets: () => onsets, stop: () => { p.kill(); } };
}

// CPU ticks of the agent's thread named `name` (its sound capture's: "tarvonic-som").
function threadTicks(pid, name) {
  let ticks = 0;
  try {
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
      try {
        if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() !== name) continue;
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        ticks += cpuTicks(stat);
      } catch { /* gone meanwhile */ }
    }
  } catch { /* the agent is gone */ }
  return ticks;
}

// One event that makes both a picture and a sound, `steps` times a capture stream: a 64x64 square in
// the middle of the still screen turns black or white and a 300 ms 1 kHz burst goes into the player
// at the same moment. An aiortc phone reports every RTP packet it takes in, before its jitter
// buffer, and which of them carries the onset; the packets' arrival is read on the wire (tcpdump on
// lo), since the phone's receive loop may still be busy with the same event's picture. Per step: the
// onset at the sink (the parec reference) → the first audio packet carrying it; the player's write →
// that packet; and the sound's packet after the first packet of the picture that shows the square's
// new colour (each also as the phone's loop took them in). Each stream is a fresh capture (the sound
// turned off and on), whose pieces and Opus frames start at a phase of their own. Then the agent's
// CPU over `cpuMs` of still screen with the sound on, and its sound thread's part of it.
async function soundBesidePicture(ctx, { streams = 4, steps = 12, playerLatencyMs = 10, cpuMs = 8000 } = {}) {
  const square = [SCREEN.width / 2 - 32, SCREEN.height / 2 - 32, 64, 64];
  const colours = [COLOURS.white, COLOURS.black];
  const on = /Áudio: ligado$/;
  const offMessage = /Áudio: desligado$/;
  const painter = startPainter(ctx);
  const reference = sinkReference(ctx);
  const player = tonePlayer(ctx, playerLatencyMs);
  const wire = await captureWire();
  const events = [];
  let phone;
  try {
    await painter.paint(colours[1], square);
    phone = await AiortcPhone.open(ctx, ['--every', '1', '--audio', '--rtp']);
    await phone.wait((m) => m.type === 'state' && m.state === 'connected', ctx.options.connectMs, 'connected state');
    // The stream's packets flowing (a fresh stream's first block may take two seconds).
    const flowing = (what) => {
      const since = epochMs();
      return phone.wait((m) => m.type === 'rtp' && m.kind === 'audio' && m.arrived > since + 500, 8000, what);
    };
    await flowing('sound once connected');
    for (let k = 0; k < streams; k++) {
      const off0 = agentLines(ctx, offMessage);
      const on0 = agentLines(ctx, on);
      ctx.backend.send({ type: 'audio', enabled: false, gain: 1 });
      await agentLine(ctx, offMessage, off0 + 1, 3000, '"Áudio: desligado"');
      await sleep(500);
      ctx.backend.send({ type: 'audio', enabled: true, gain: 1 });
      await agentLine(ctx, on, on0 + 1, 5000, '"Áudio: ligado"');
      await flowing(`sound from capture stream ${k + 1}`);
      for (let i = 0; i < steps; i++) {
        await sleep(600 + Math.random() * 200);
        const colour = colours[i % 2];
        const painting = painter.paint(colour, square);
        const wrote = epochMs();
        player.tone(300);
        events.push({ stream: k, colour, wrote, painted: await painting });
      }
      await sleep(800);  // the last burst's packets, before the stream ends
    }
    // The last picture is decoded only once a packet of the next one arrives.
    await painter.paint(colours[steps % 2], square);
    await sleep(700);

    let cpu = null;
    if (cpuMs) {
      const t0 = performance.now();
      const ticks0 = { agent: usageOf([ctx.agent.child.pid]).cpu, som: threadTicks(ctx.agent.child.pid, 'tarvonic-som') };
      await sleep(cpuMs);
      const seconds = (performance.now() - t0) / 1000;
      cpu = { agentPercent: round(((usageOf([ctx.agent.child.pid]).cpu - ticks0.agent) / seconds) * 100),
              soundThreadPercent: round((threadTicks(ctx.agent.child.pid, 'tarvonic-som') - ticks0.som) / seconds) };
    }

    await wire.stop();
    const onWire = rtpOnWire(wire.datagrams);
    const audio = phone.events.filter((m) => m.type === 'rtp' && m.kind === 'audio');
    const pictures = phone.events.filter((m) => m.type === 'rtp' && m.kind === 'video');
    const frames = phone.events.filter((m) => m.type === 'frame' && m.ts != null);
    const rows = events.map((e) => {
      const onset = reference.onsets().find((t) => t >= e.wrote && t < e.wrote + 300);
      const heard = audio.find((m) => m.arrived >= e.wrote && m.arrived < e.wrote + 500 && m.peak > 0.05);
      const picture = pictures.find((m) => m.arrived >= e.painted.before &&
        frames.some((f) => f.ts === m.ts && near(f.middle, e.colour)));
      // The same packets where they reach the phone's host, before its receive loop.
      const heardOnWire = heard && onWire.find((d) => d.ms >= e.wrote - 50 && d.seq === heard.seq && d.ts === heard.ts)?.ms;
      const pictureOnWire = picture && onWire.find((d) => d.ms >= e.painted.before - 50 && d.ts === picture.ts)?.ms;
      const gap = (a, b) => (a != null && b != null ? round(a - b) : null);
      return { stream: e.stream,
               sinkToPhoneMs: gap(heardOnWire, onset),
               sinkToPhoneLoopMs: gap(heard?.arrived, onset),
               writeToSinkMs: gap(onset, e.wrote),
               writeToPhoneMs: gap(heardOnWire, e.wrote),
               paintToPictureMs: gap(pictureOnWire, e.painted.before),
               soundAfterPictureMs: gap(heardOnWire, pictureOnWire),
               soundAfterPictureLoopMs: gap(heard?.arrived, picture?.arrived) };
    });
    const perStream = [...Array(streams).keys()].map((k) => {
      const mine = rows.filter((r) => r.stream === k);
      return { sinkToPhoneMs: median(mine.map((r) => r.sinkToPhoneMs)),
               sinkToPhoneLoopMs: median(mine.map((r) => r.sinkToPhoneLoopMs)),
               writeToPhoneMs: median(mine.map((r) => r.writeToPhoneMs)),
               measured: mine.filter((r) => r.sinkToPhoneMs != null).length };
    });
    if (wire.error) throw new Error(`the sound's packets on the wire: ${wire.error}`);
    const missing = rows.filter((r) => r.sinkToPhoneMs == null).length;
    if (missing > rows.length / 2) {
      throw new Error(`sound onsets matched in ${rows.length - missing} of ${rows.length} steps: ` +
                      `${reference.onsets().length} at the sink, ${audio.filter((m) => m.peak > 0.05).length} loud packets`);
    }
    return {
      playerLatencyMs, streams: perStream,
      sinkToPhone: { ...spread(rows.map((r) => r.sinkToPhoneMs)), streamMediansMs: perStream.map((s) => s.sinkToPhoneMs) },
      sinkToPhoneLoop: { ...spread(rows.map((r) => r.sinkToPhoneLoopMs)),
                         streamMediansMs: perStream.map((s) => s.sinkToPhoneLoopMs) },
      writeToPhone: spread(rows.map((r) => r.writeToPhoneMs)),
      writeToSink: spread(rows.map((r) => r.writeToSinkMs)),
      paintToPicture: spread(rows.map((r) => r.paintToPictureMs)),
      soundAfterPicture: spread(rows.map((r) => r.soundAfterPictureMs)),
      soundAfterPictureLoop: spread(rows.map((r) => r.soundAfterPictureLoopMs)),
      cpuStillWithSound: cpu, loadAverage: os.loadavg().map(round), steps: rows,
    };
  } finally {
    if (phone && !phone.closedAtAgent) await phone.close();
    await wire.stop();
    await player.stop();
    reference.stop();
    painter.stop();
  }
}

// The RTP packets among captured datagrams (SRTP leaves the header in the clear), each with its
// time, sequence number and timestamp; RTCP (payload types 200-206 with the marker bit) left out.
function rtpOnWire(datagrams) {
  const packets = [];
  for (const d of datagrams) {
    const b = d.data;
    if (b.length < 12 || (b[0] & 0xc0) !== 0x80 || (b[1] >= 200 && b[1] <= 206)) continue;
    packets.push({ ms: d.ms, seq: b.readUInt16BE(2), ts: b.readUInt32BE(4) });
  }
  return packets;
}

// The sound's rows of the measurement's table: a median with its p10-p90 and, for sink → phone, each
// capture stream's median.
function soundRows(sound) {
  const cell = (f) => (f?.medianMs == null ? null :
    `${f.medianMs} (${f.p10Ms} to ${f.p90Ms}${f.streamMediansMs ? `; streams ${f.streamMediansMs.join(', ')}` : ''})`);
  return [
    ['sound: sink → phone RTP arrival, player asking 100 ms (ms, median (p10 to p90))', cell(sound?.desktop.sinkToPhone), null],
    ['sound: sink → phone RTP arrival, player asking 10 ms (ms, median (p10 to p90))', cell(sound?.quick.sinkToPhone), null],
    ['sound: sink → taken in by the phone\'s loop (aiortc), player 100 ms (ms)', cell(sound?.desktop.sinkToPhoneLoop), null],
    ['sound after picture, one event, RTP arrival, player 10 ms (ms)', cell(sound?.quick.soundAfterPicture), null],
    ['sound after picture, one event, RTP arrival, player 100 ms (ms)', cell(sound?.desktop.soundAfterPicture), null],
  ];
}

// The sound beside the picture twice: with a player asking for 10 ms, as a game does (the sink then
// hands its sound on in 2.5 ms pieces, whatever the agent asks), and with one asking for 100 ms, as
// most desktop players do, where the agent's own ask decides the pieces.
async function soundFigures(ctx) {
  const quick = await soundBesidePicture(ctx, { playerLatencyMs: 10, cpuMs: 0 });
  const desktop = await soundBesidePicture(ctx, { playerLatencyMs: 100 });
  return { quick, desktop };
}

Object.assign(scenarios, {
  async 'agent-sound-sync'(ctx) {
    await closeOpenSessions(ctx);
    await xsetroot(ctx.xvfb.display, '#204080');
    await xdotool(ctx.xvfb.display, ['mousemove', String(SCREEN.width - 5), String(SCREEN.height - 5)]);
    return soundFigures(ctx);
  },
});

// ---- measurement: the agent beside Chromium's own screen share ----------------------------------

// A process and all its descendants, from /proc.
function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  const all = [];
  const walk = (pid) => { all.push(pid); for (const c of children.get(pid) ?? []) walk(c); };
  walk(root);
  return all;
}

// The browser process of the Chromium that runs with the profile folder `profile`.
function chromiumPid(profile) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmd;
    try { cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0'); } catch { continue; }
    if (cmd.includes(`--user-data-dir=${profile}`) && !cmd.some((a) => a.startsWith('--type='))) return Number(entry);
  }
  throw new Error(`no Chromium with the profile ${profile}`);
}

// CPU seconds (user + system), peak resident memory (VmHWM) and proportional memory (Pss), in MB,
// summed over the processes.
function usageOf(pids) {
  let ticks = 0;
  let hwm = 0;
  let pss = 0;
  let count = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      ticks += cpuTicks(stat);
      hwm += Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
      pss += Number(/Pss:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      count++;
    } catch { /* gone meanwhile */ }
  }
  return { cpu: ticks / 100, peakMb: round(hwm / 1024), pssMb: round(pss / 1024), processes: count };
}

// The CPU (% of one core) of each named group of processes over `ms`, measured side by side.
async function cpuSideBySide(groups, ms) {
  const before = Object.fromEntries(Object.entries(groups).map(([k, pids]) => [k, usageOf(pids())]));
  const t0 = performance.now();
  await sleep(ms);
  const seconds = (performance.now() - t0) / 1000;
  return Object.fromEntries(Object.entries(groups).map(([k, pids]) => {
    const after = usageOf(pids());
    return [k, round(((after.cpu - before[k].cpu) / seconds) * 100)];
  }));
}

// Where a Chromium's CPU goes: the CPU ticks of each thread of the processes, keyed by the kind of
// process (browser, renderer, gpu-process, utility:<service>) and the thread's name. Chromium
// rewrites its children's command lines into one string, so the flags are looked for in it.
function chromiumThreads(pids) {
  const ticks = new Map();
  for (const pid of pids) {
    let kind;
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const sub = /--utility-sub-type=([\w.]+)/.exec(cmd)?.[1];
      kind = (/--type=([\w-]+)/.exec(cmd)?.[1] ?? 'browser') + (sub ? `:${sub.split('.').at(-1)}` : '');
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        ticks.set(`${pid}/${tid}`, { kind, name, ticks: cpuTicks(stat) });
      }
    } catch { /* gone meanwhile */ }
  }
  return ticks;
}

// Per kind of process, its % of a core between two chromiumThreads readings `seconds` apart, with
// its three busiest thread names; busiest kind first.
function chromiumParts(before, after, seconds) {
  const kinds = new Map();
  for (const [key, t] of after) {
    const d = t.ticks - (before.get(key)?.ticks ?? 0);
    if (!kinds.has(t.kind)) kinds.set(t.kind, { total: 0, threads: new Map() });
    const k = kinds.get(t.kind);
    k.total += d;
    k.threads.set(t.name, (k.threads.get(t.name) ?? 0) + d);
  }
  const pct = (ticks) => round(ticks / seconds);
  return [...kinds].sort((a, b) => b[1].total - a[1].total).map(([kind, k]) => ({
    kind, cpu: pct(k.total),
    threads: [...k.threads].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([name, d]) => [name, pct(d)]),
  }));
}

// cpuSideBySide, and where the share's part went (chromiumParts) over the same time.
async function cpuWithShareParts(groups, shareTree, ms) {
  const before = chromiumThreads(shareTree());
  const t0 = performance.now();
  const cpu = await cpuSideBySide(groups, ms);
  const after = chromiumThreads(shareTree());
  return { ...cpu, shareParts: chromiumParts(before, after, (performance.now() - t0) / 1000),
           loadAverage: os.loadavg().map(round) };
}

// Each video sender of the share between two senderStats readings `ms` apart: what it sends in and
// its frames and kbit/s (a sender left over from an earlier session would show here too).
function senderRates(before, after, ms) {
  return after.map((s) => {
    const b = before.find((x) => x.name === s.name) ?? { framesEncoded: 0, bytesSent: 0 };
    return { name: s.name, state: s.state, codec: s.codec, encoder: s.encoder,
             fps: round(((s.framesEncoded - b.framesEncoded) * 1000) / ms), kbps: round(((s.bytesSent - b.bytesSent) * 8) / ms) };
  });
}

// The phone's offer answered by Chromium's screen share in the headed page: the signalling goes
// between the two pages, as the backend carries it between the phone and the agent.
class ShareSession {
  static async open(ctx, headed, { gathered = false } = {}) {
    const s = new ShareSession(ctx, headed, `share${++sessionCount}`);
    const toHeaded = [];
    const toPhone = [];
    let answered = false;
    let phoneAnswered = false;
    ctx.page.handlers.set(s.name, (e) => {
      if (e.type !== 'candidate' || gathered) return;
      if (answered) headed.page.call('addCandidate', s.name, e).catch(() => {}); else toHeaded.push(e);
    });
    headed.page.handlers.set(s.name, (e) => {
      if (e.type !== 'candidate') return;
      if (phoneAnswered) ctx.page.call('addCandidate', s.name, e).catch(() => {}); else toPhone.push(e);
    });
    await ctx.page.call('create', s.name, 'offerer', {}, { audio: true, h264: true });
    await ctx.page.call('armFirstPresented', s.name);
    const offer = await ctx.page.call('offer', s.name, { gathered });
    const answer = await headed.page.call('answerShare', s.name, offer);
    answered = true;
    for (const c of toHeaded.splice(0)) headed.page.call('addCandidate', s.name, c).catch(() => {});
    await ctx.page.call('setAnswer', s.name, answer);
    phoneAnswered = true;
    for (const c of toPhone.splice(0)) ctx.page.call('addCandidate', s.name, c).catch(() => {});
    return s;
  }

  constructor(ctx, headed, name) {
    this.ctx = ctx;
    this.headed = headed;
    this.name = name;
  }

  connected() { return this.ctx.page.call('connected', this.name, this.ctx.options.connectMs); }
  inbound() { return this.ctx.page.call('inbound', this.name, 'video'); }

  async close() {
    await this.ctx.page.call('close', this.name).catch(() => {});
    await this.headed.page.call('close', this.name).catch(() => {});
    this.ctx.page.handlers.delete(this.name);
    this.headed.page.handlers.delete(this.name);
  }
}

// A 900x600 window animated at 60 fps over most of the screen (tools/phone/x_animate.py); stopping
// it gives the frames it drew per second.
function animatedWindow(ctx) {
  const child = spawn('/usr/bin/python3', [path.join(path.dirname(new URL(import.meta.url).pathname), 'x_animate.py'),
                                  '190', '100', '900', '600', '60'],
                      { env: { ...process.env, DISPLAY: ctx.xvfb.display }, stdio: ['pipe', 'pipe', 'inherit'] });
  const rate = new Promise((resolve) => {
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.on('exit', () => resolve(Number(text.trim()) || null));
  });
  return { stop: () => { child.stdin.end(); return rate; }, exited: () => child.exitCode !== null };
}

const median = (v) => spread(v)?.medianMs ?? null;

// ---- the wire around the DTLS handshake (agent-measure) ---------------------------------------

// tcpdump on lo (every address of the rig's namespace is local, so all of its traffic passes there):
// UDP only, the first 200 bytes of each packet, as a pcap on its standard output. `note` names an
// agent session by its candidates' ports; `stop` (once or more) ends the capture and gives, per noted
// session, the DTLS handshake's end → the agent's first SCTP packet and the slowest STUN answer (see
// wireOfSession). Without tcpdump the figures are null and `error` says why.
async function captureWire() {
  const chunks = [];
  const noted = [];
  let datagrams = [];
  let stopped = null;
  const child = spawn('tcpdump', ['-i', 'lo', '--immediate-mode', '-U', '-w', '-', '-s', '200', 'udp'],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.stdout.on('data', (c) => chunks.push(c));
  const exited = new Promise((resolve) => child.once('close', resolve));
  let error = await new Promise((resolve) => {
    let said = '';
    const timer = setTimeout(() => resolve(`tcpdump did not start listening within 5 s: ${said.trim()}`), 5000);
    const done = (e) => { clearTimeout(timer); resolve(e); };
    child.stderr.on('data', (c) => { said += c; if (/listening on/.test(said)) done(null); });
    child.once('error', (e) => done(`tcpdump: ${e.message}`));
    child.once('exit', (code) => done(`tcpdump exited (${code}): ${said.trim()}`));
  });
  return {
    get error() { return error; },
    // Every UDP datagram captured, once stopped.
    get datagrams() { return datagrams; },
    note(order, s) {
      const candidates = [...(s.answer ?? '').split(/\r?\n/).filter((l) => l.startsWith('a=candidate:')),
                          ...s.agentCandidates];
      noted.push({ order, ports: new Set(candidates.map((c) => Number(c.split(' ')[5]))) });
    },
    stop() {
      stopped ??= stopCapture();
      return stopped;
    },
  };
  async function stopCapture() {
    if (child.exitCode === null && !child.killed) child.kill('SIGINT');
    await Promise.race([exited, sleep(5000)]);
    running.delete(child);
    try {
      if (!error) datagrams = [...udpDatagrams(Buffer.concat(chunks))];
    } catch (e) {
      error = `the capture: ${e.message}`;
    }
    return noted.map(({ order, ports }) => ({ order, ...(error ? {} : wireOfSession(datagrams, ports)) }));
  }
}

// The UDP datagrams of a pcap taken on lo (Ethernet framing), each with its time in ms.
function* udpDatagrams(pcap) {
  const magic = pcap.readUInt32LE(0);
  const little = magic === 0xa1b2c3d4 || magic === 0xa1b23c4d;
  if (!little && magic !== 0xd4c3b2a1 && magic !== 0x4d3cb2a1) throw new Error('not a pcap');
  const nano = magic === 0xa1b23c4d || magic === 0x4d3cb2a1;
  const u32 = (o) => (little ? pcap.readUInt32LE(o) : pcap.readUInt32BE(o));
  if (u32(20) !== 1) throw new Error(`link type ${u32(20)}, not Ethernet`);
  for (let o = 24; o + 16 <= pcap.length;) {
    const ms = u32(o) * 1000 + u32(o + 4) / (nano ? 1e6 : 1e3);
    const p = pcap.subarray(o + 16, o + 16 + u32(o + 8));
    o += 16 + u32(o + 8);
    if (p.length < 14) continue;
    const ether = p.readUInt16BE(12);
    let udp;
    if (ether === 0x0800 && p.length >= 34 && p[23] === 17) udp = 14 + (p[14] & 15) * 4;
    else if (ether === 0x86dd && p.length >= 54 && p[20] === 17) udp = 54;
    else continue;
    if (p.length < udp + 8) continue;
    yield { ms, src: p.readUInt16BE(udp), dst: p.readUInt16BE(udp + 2), data: p.subarray(udp + 8) };
  }
}

// One agent session on the wire (its sockets' ports): the last datagram that holds a DTLS handshake
// record (22) or change_cipher_spec (20), either way, before the agent's first datagram holding
// application data (23: DTLS carries SCTP as application data), and the wait of each STUN request to
// the agent for its answer (the same transaction id, back the other way).
function wireOfSession(datagrams, ports) {
  let handshakeEnd = null;
  let firstSctp = null;
  const asked = [];
  const answers = [];
  for (const d of datagrams) {
    const fromAgent = ports.has(d.src);
    if (!fromAgent && !ports.has(d.dst)) continue;
    const b = d.data;
    if (b.length >= 20 && b[0] < 2 && b.readUInt32BE(4) === 0x2112a442) {  // STUN (RFC 5389 magic cookie)
      const id = b.subarray(8, 20).toString('hex');
      const method = b.readUInt16BE(0) & 0x3eef;  // the class bits cleared
      if (method !== 1) continue;
      const cls = b.readUInt16BE(0) & 0x0110;
      if (!fromAgent && cls === 0) asked.push({ id, ms: d.ms });
      else if (fromAgent && cls !== 0 && cls !== 0x0010) answers.push({ id, ms: d.ms });
      continue;
    }
    if (b.length < 13 || b[0] < 20 || b[0] > 63 || firstSctp !== null) continue;
    const types = new Set();
    for (let o = 0; o + 13 <= b.length; o += 13 + b.readUInt16BE(o + 11)) types.add(b[o]);
    if (fromAgent && types.has(23)) firstSctp = d.ms;
    else if (types.has(22) || types.has(20)) handshakeEnd = d.ms;
  }
  const waits = asked.map((q) => ({ at: q.ms, ms: answers.find((a) => a.id === q.id && a.ms >= q.ms)?.ms - q.ms }))
    .filter((w) => !Number.isNaN(w.ms));
  const slowest = waits.reduce((a, w) => (a && a.ms >= w.ms ? a : w), null);
  return {
    handshakeToSctpMs: handshakeEnd !== null && firstSctp !== null ? round(firstSctp - handshakeEnd) : null,
    stunAnswers: waits.length,
    unanswered: asked.length - waits.length,
    slowestStunMs: slowest ? round(slowest.ms) : null,
    // when the slowest answer's request came, from the handshake's end (negative: before it)
    slowestStunAtMs: slowest && handshakeEnd !== null ? round(slowest.at - handshakeEnd) : null,
  };
}

// The set-up runs' wire figures: the first session since each start (the first run, and the run
// right after the agent's restart) and the median of the others.
function handshakeFigures(sessions, error) {
  const gaps = (first) => sessions.filter((s) => (s.order === 'first' || s.order === 'online') === first)
    .map((s) => s.handshakeToSctpMs);
  const firsts = gaps(true).filter((g) => g != null);
  return { error, sessions, firstMs: firsts.length ? Math.max(...firsts) : null, laterMs: median(gaps(false)),
           slowestStunMs: sessions.some((s) => s.slowestStunMs != null)
             ? Math.max(...sessions.map((s) => s.slowestStunMs ?? 0)) : null };
}

// The figures as a table, with agent/Chromium as the ratio.
function measureTable(m) {
  const rows = [
    ['offer → connected, offer as the agent comes online (ms)', m.connect.agent.onlineMs, m.connect.share.onlineMs],
    ['offer → connected, first session since start (ms)', m.connect.agent.firstMs, m.connect.share.firstMs],
    ['offer → connected, candidates trickled after offer (ms, median)', m.connect.agent.trickleMs,
     m.connect.share.trickleMs],
    ['offer → connected, candidates all in the offer (ms, median)', m.connect.agent.gatheredMs,
     m.connect.share.gatheredMs],
    ['offer → first presented frame (ms, median)', m.connect.agent.firstPresentedMs, m.connect.share.firstPresentedMs],
    ['DTLS handshake end → first SCTP packet, first session since start (ms)', m.handshake?.firstMs, null],
    ['DTLS handshake end → first SCTP packet, later sessions (ms, median)', m.handshake?.laterMs, null],
    ['slowest STUN answer, any set-up session (ms)', m.handshake?.slowestStunMs, null],
    ['glass-to-glass median, <video> presented (ms)', m.g2g.presented.agent.medianMs, m.g2g.presented.share.medianMs],
    ['glass-to-glass median, WebCodecs decoded (ms)', m.g2g.decoded.agent.medianMs, m.g2g.decoded.share.medianMs],
    ['changes presented by <video>, of made', m.g2g.presented.agent.shown, m.g2g.presented.share.shown, m.g2g.made],
    ['changes decoded (WebCodecs), of made', m.g2g.decoded.agent.shown, m.g2g.decoded.share.shown, m.g2g.made],
    ['CPU, still screen, silent sound track (% of a core)', m.cpu.still.agent, m.cpu.still.share],
    ['CPU, 900x600 window at 60 fps (% of a core)', m.cpu.animated.agent, m.cpu.animated.share],
    [`  frames decoded per second meanwhile (window drew ${m.cpu.animated.windowFps})`, m.cpu.animated.agentFps,
     m.cpu.animated.shareFps],
    ['peak RSS streaming, window hidden (MB)', m.memory.agent.peakMb, m.memory.share.peakMb],
    ['  (proportional set size now, MB)', m.memory.agent.pssMb, m.memory.share.pssMb],
    ...soundRows(m.sound),
  ];
  const cell = (v, of) => (v == null ? '-' : of != null ? `${v} / ${of}` : String(v));
  const ratio = (a, b, of) => (of != null || a == null || !b ? '' : `${(a / b).toFixed(2)}x`);
  const lines = [['figure', 'agent', "Chromium's share", 'ratio'],
                 ...rows.map(([f, a, b, of]) => [f, cell(a, of), cell(b, of), ratio(a, b, of)])];
  const widths = lines[0].map((_, i) => Math.max(...lines.map((l) => l[i].length)));
  const text = lines.map((l) => `| ${l.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`);
  text.splice(1, 0, `|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
  return text.join('\n');
}

Object.assign(scenarios, {
  async 'agent-measure'(ctx) {
    await closeOpenSessions(ctx);
    // A still screen: one colour, the pointer in a corner (it is drawn into both pictures).
    await xsetroot(ctx.xvfb.display, '#204080');
    await xdotool(ctx.xvfb.display, ['mousemove', String(SCREEN.width - 5), String(SCREEN.height - 5)]);
    const dir = path.join(ctx.workDir, 'share');
    mkdirSync(dir, { recursive: true });
    const headed = await launchChromium(ctx.options.chromium, dir, { display: ctx.xvfb.display });
    const shareTree = (() => { const pid = chromiumPid(path.join(dir, 'profile')); return () => processTree(pid); })();
    const agentTree = () => [ctx.agent.child.pid];
    const open = [];
    try {
      const fps = 30;  // the agent's video rate
      const settings = await headed.page.call('grabScreen', SCREEN.width, SCREEN.height, fps);

      // Set-up, alternating agent and share: first the agent's first session since it started (what
      // a user meets), then the phone trickling its candidates right after its offer and sending
      // them all in its offer, in turns. With --tone a 1 kHz tone plays meanwhile.
      const loadAtConnect = os.loadavg().map(round);
      const player = ctx.options.tone ? tonePlayer(ctx) : null;
      const tone = player ? setInterval(() => player.tone(500), 450) : null;
      player?.tone(500);
      const runs = { agent: [], share: [] };
      const wire = await captureWire();
      try {
        for (let i = 0; i < 9; i++) {
          const gathered = i > 0 && i % 2 === 0;
          const order = i === 0 ? 'first' : gathered ? 'gathered' : 'trickle';
          const a = await Session.open(ctx, { watchFirstPresented: true, gathered });
          const connectedMs = await a.connected();
          const firstPresentedMs = await ctx.page.call('firstPresented', a.name, ctx.options.frameMs);
          const first = a.agentCandidates.length ? ctx.backend.of(a.id).find((m) => m.msg?.type === 'webrtc_ice') : null;
          runs.agent.push({ order, connectedMs: round(connectedMs), firstPresentedMs: round(firstPresentedMs),
                            offerToAnswerMs: round(a.answerAt - a.offerAt),
                            answerToFirstCandidateMs: first ? round(first.at - a.answerAt) : null });
          wire.note(order, a);
          await a.close();
          const b = await ShareSession.open(ctx, headed, { gathered });
          const shareConnectedMs = await b.connected();
          const shareFirstMs = await ctx.page.call('firstPresented', b.name, ctx.options.frameMs);
          runs.share.push({ order, connectedMs: round(shareConnectedMs), firstPresentedMs: round(shareFirstMs) });
          await b.close();
          await sleep(300);
        }
        // The agent started afresh and the phone's offer right after its welcome, as when the phone
        // waits for the computer to come online.
        ctx.agentQuit = true;
        await ctx.agent.stop();
        ctx.agentQuit = false;
        await startAgent(ctx);
        const a = await Session.open(ctx);
        runs.agent.push({ order: 'online', connectedMs: round(await a.connected()),
                          offerToAnswerMs: round(a.answerAt - a.offerAt) });
        wire.note('online', a);
        await a.close();
        await sleep(300);
      } finally {
        if (tone) clearInterval(tone);
        await player?.stop();
      }
      const handshake = handshakeFigures(await wire.stop(), wire.error);
      const connect = { loadAverage: loadAtConnect, tone: ctx.options.tone, lan: ctx.options.lan };
      for (const [k, list] of Object.entries(runs)) {
        const of = (order) => list.filter((r) => r.order === order).map((r) => r.connectedMs);
        connect[k] = { onlineMs: of('online')[0], firstMs: of('first')[0], trickleMs: median(of('trickle')), gatheredMs: median(of('gathered')),
                       firstPresentedMs: median(list.map((r) => r.firstPresentedMs)), runs: list };
      }

      // The two pictures side by side from here on, both with a <video> element on the phone.
      const a = await Session.open(ctx);
      open.push(a);
      await a.connected();
      await ctx.page.call('audioListen', a.name);
      const b = await ShareSession.open(ctx, headed);
      open.push(b);
      await b.connected();
      // A still screen may give no picture until it changes: noted, not waited for.
      const pictureAtStart = await picturesShown(ctx, [a.name, b.name], 3000);
      await sleep(2000);

      const sendersBefore = await headed.page.call('senderStats');
      const stillStart = performance.now();
      const still = await cpuWithShareParts({ agent: agentTree, share: shareTree, xserver: () => [ctx.xvfb.child.pid] },
                                            shareTree, 10000);
      still.shareSenders = senderRates(sendersBefore, await headed.page.call('senderStats'), performance.now() - stillStart);

      // Isolated changes on the still screen: a 64x64 square in the middle flipping black/white
      // every 0.4-0.6 s, nothing else moving.
      const made = 36;
      const [presented, decoded] = await glassToGlass(ctx, ctx.page, [a.name, b.name], made, {
        cycle: ['black', 'white'], rect: [SCREEN.width / 2 - 32, SCREEN.height / 2 - 32, 64, 64], gapMs: [400, 600],
        readers: ['watchPresented', 'watchColours'] });
      const pick = (r, name) => ({ ...r[name], shown: made - r[name].missed });

      // A window animated at 60 fps over most of the screen.
      const animation = animatedWindow(ctx);
      let animated;
      try {
        await sleep(2500);
        if (animation.exited()) throw new Error('x_animate.py ended at start');
        const fa = [(await a.inbound())?.framesDecoded ?? 0, (await b.inbound())?.framesDecoded ?? 0];
        const sent = await headed.page.call('senderStats');
        const t0 = performance.now();
        const cpu = await cpuWithShareParts({ agent: agentTree, share: shareTree, xserver: () => [ctx.xvfb.child.pid] },
                                            shareTree, 10000);
        const seconds = (performance.now() - t0) / 1000;
        const fb = [(await a.inbound())?.framesDecoded ?? 0, (await b.inbound())?.framesDecoded ?? 0];
        animated = { ...cpu, agentFps: round((fb[0] - fa[0]) / seconds), shareFps: round((fb[1] - fa[1]) / seconds),
                     shareSenders: senderRates(sent, await headed.page.call('senderStats'), seconds * 1000) };
        // The middle of each picture twice, 300 ms apart: whether it shows the window moving.
        const middles = async () => Promise.all([a.name, b.name].map(
          (n) => ctx.page.call('videoColour', n, 1000).then((c) => c.middle, () => null)));
        const m0 = await middles();
        await sleep(300);
        const m1 = await middles();
        animated.middles = { agent: [m0[0], m1[0]], share: [m0[1], m1[1]] };
      } finally {
        const drawn = await animation.stop();
        if (animated) animated.windowFps = drawn;
      }
      const stats = ctx.agent.lines.filter((l) => /: Vídeo \d+x\d+:/.test(l)).slice(-3).map((l) => l.slice(5));

      const agentMemory = usageOf(agentTree());
      const shareMemory = usageOf(shareTree());
      const sound = await soundFigures(ctx);
      const m = {
        settings, connect, handshake, pictureAtStart: { agent: pictureAtStart[a.name], share: pictureAtStart[b.name] },
        g2g: { made, presented: { agent: pick(presented, a.name), share: pick(presented, b.name) },
               decoded: { agent: pick(decoded, a.name), share: pick(decoded, b.name) } },
        cpu: { still, animated },
        memory: { agent: agentMemory, share: shareMemory },
        agentStats: stats, sound,
        loadAverage: os.loadavg().map(round),
      };
      m.table = measureTable(m);
      return m;
    } finally {
      for (const s of open) await s.close().catch(() => {});
      await headed.context.close().catch(() => {});
    }
  },
});

// Whether each named picture shows a frame in its <video> element within `ms`.
async function picturesShown(ctx, names, ms) {
  const shown = await Promise.all(names.map((name) => ctx.page.call('videoColour', name, ms).then(() => true, () => false)));
  return Object.fromEntries(names.map((name, i) => [name, shown[i]]));
}

// The agent's answers and candidates, from the backend to their sessions.
function toSessions(ctx) {
  ctx.backend.listeners.add(({ msg }) => {
    if (msg?.type !== 'webrtc_answer' && msg?.type !== 'webrtc_ice') return;
    const s = ctx.sessions.get(msg.session_id);
    if (s) s.fromAgent(msg); else debug(`[agent] ${msg.type} for unknown session ${msg.session_id}`);
  });
}

Object.assign(scenarios, {
  'agent-reconnects': async (ctx) => {
    const rounds = Number(process.env.RECONNECTS ?? 20);
    const port = new URL(ctx.backend.url).port;
    const rssMb = [];
    const stopAnimation = animate(ctx, 50);
    try {
      for (let i = 0; i <= rounds; i++) {
        const s = await Session.open(ctx);
        await s.connected();
        // Longer than a connection that ends at once (which the agent answers with longer waits).
        await s.video(6000);
        rssMb.push(agentUsage(ctx).rssMb);
        if (i === rounds) {
          await s.close();
          break;
        }
        // The backend dies under the watching phone and comes back on the same port.
        const old = ctx.backend;
        await old.process.stop();
        await s.forget();
        ctx.sessions.delete(s.id);
        ctx.backend = await Backend.start(ctx, port);
        ctx.cleanups.push(() => ctx.backend.process.stop());
        toSessions(ctx);
        const deadline = performance.now() + 20000;
        while (!ctx.backend.messages.some((m) => m.msg?.type === 'hello')) {
          if (performance.now() > deadline) throw new Error(`no hello after reconnect ${i + 1}:\n    ${ctx.agent.tail()}`);
          await sleep(50);
        }
        ctx.backend.send({ type: 'welcome', server_version: 'phone-rig', ice_servers: [] });
        ctx.backend.send({ type: 'paired', user_email: 'phone@tarvonic.test' });
      }
    } finally {
      await stopAnimation();
    }
    return { rssMbAfterReconnects: { 0: rssMb[0], 1: rssMb[1], 10: rssMb[10], 20: rssMb[20] }, rssMb };
  },
});

// ---- main ------------------------------------------------------------------------------------

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const result = { ok: false, agent: options.agent, scenarios: {} };
  const ctx = { options, cleanups: [], sessions: new Map() };
  await runRig({
    tag: 'agent', options, result, ctx, scenarios,
    prepare: async () => {
      ctx.workDir = options.workDir ?? mkdtempSync(path.join(os.tmpdir(), 'phone-agent-'));
      mkdirSync(ctx.workDir, { recursive: true });
      if (options.wayland) {
        ctx.wayland = await startWayland(ctx);
      } else {
        ctx.xvfb = await startXvfb();
        ctx.cleanups.push(() => ctx.xvfb.stop());
      }
      ctx.backend = await Backend.start(ctx);
      ctx.cleanups.push(() => ctx.backend.process.stop());
      ctx.pulse = await startPulse(ctx);
      ctx.cleanups.push(() => ctx.pulse.stop());
      toSessions(ctx);
      if (options.scenarios.includes('agent-still-background')) {
        await xsetroot(ctx.xvfb.display, `#${hex(STILL_BACKGROUND)}`);
      }
      await startAgent(ctx);
      if (options.wayland) await answerDialog(ctx, options.dialog);
      ({ context: ctx.context, page: ctx.page } = await launchChromium(options.chromium, ctx.workDir));
      ctx.cleanups.push(() => ctx.context.close());
      result.chromium = ctx.context.browser()?.version() ?? null;
    },
    // A dead agent fails every later scenario the same way: stop there, with its last words.
    stop: () => {
      if (!ctx.agent.exit || ctx.agentQuit) return false;
      result.agentExit = ctx.agent.exit;
      process.stderr.write(`agent: the agent exited (${JSON.stringify(ctx.agent.exit)}):\n    ${ctx.agent.tail(30)}\n`);
      return true;
    },
  });
}

main();
