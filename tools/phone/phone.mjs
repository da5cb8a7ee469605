#!/usr/bin/env node
// The phone rig: headless Chromium as the offering side of a WebRTC connection, against an
// answering program that speaks JSON lines on stdin/stdout (see answerer.mjs), with the
// signalling bridged both ways by this process. Runs the scenarios asked for, prints one JSON
// result on stdout and exits non-zero when any of them failed.
//
//   node tools/phone/phone.mjs --peer PROGRAM [--peer-arg ARG]... --scenario NAME[,NAME]...
//        [--runs N] [--work-dir DIR] [--chromium PATH] [--turnserver PATH] [--largest BYTES]
//
// Scenarios: connect, messages, wrong-fingerprint, relay-udp, relay-tcp, baseline (offer→connected
// time of the program against a Chromium-to-Chromium pair, medians over --runs). The largest
// message sent is 256 KiB unless --largest says otherwise (for peers that advertise less).
// Media scenarios (the program sending a 1280x720 picture at 30 fps and a 1 kHz tone, and printing
// {"type":"rtcp",...} lines): video, audio, rtcp, relay-video-udp, relay-video-tcp, and with the
// program's lossy-network switches pli, nack, loss.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Answerer } from './answerer.mjs';
import { startTurn, TURN_PASS, TURN_USER } from './turn.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCENARIOS = ['connect', 'messages', 'wrong-fingerprint', 'relay-udp', 'relay-tcp', 'baseline',
                   'video', 'audio', 'rtcp', 'relay-video-udp', 'relay-video-tcp', 'pli', 'nack', 'loss'];
const PAGE_URL = 'http://localhost/phone.html';
const LABELS = ['input', 'perguntas'];

// ---- options ---------------------------------------------------------------------------------

function usage(problem) {
  process.stderr.write(`phone: ${problem}\n` +
    'usage: phone.mjs --peer PROGRAM [--peer-arg ARG]... --scenario NAME[,NAME]... [--runs N]\n' +
    '                 [--work-dir DIR] [--chromium PATH] [--turnserver PATH] [--largest BYTES]\n' +
    `scenarios: ${SCENARIOS.join(', ')}, all\n`);
  process.exit(2);
}

function parseOptions(argv) {
  const o = {
    peer: null, peerArgs: [], scenarios: [], runs: 5, workDir: null,
    chromium: '/usr/bin/chromium', turnserver: '/usr/bin/turnserver',
    largest: 256 * 1024, connectMs: 20000, failWindowMs: 20000, messageMs: 20000, deadlineMs: 240000,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${a} needs a value`);
      return argv[++i];
    };
    const number = () => {
      const n = Number(value());
      if (!Number.isInteger(n) || n <= 0) usage(`${a} needs a positive whole number`);
      return n;
    };
    switch (a) {
      case '--peer': o.peer = path.resolve(value()); break;
      case '--peer-arg': o.peerArgs.push(value()); break;
      case '--scenario': o.scenarios.push(...value().split(',').filter(Boolean)); break;
      case '--runs': o.runs = number(); break;
      case '--work-dir': o.workDir = path.resolve(value()); break;
      case '--chromium': o.chromium = value(); break;
      case '--turnserver': o.turnserver = value(); break;
      case '--largest': o.largest = number(); break;
      case '--connect-ms': o.connectMs = number(); break;
      case '--deadline-ms': o.deadlineMs = number(); break;
      default: usage(`unknown option ${a}`);
    }
  }
  if (!o.peer) usage('--peer is required');
  if (!o.scenarios.length) usage('--scenario is required');
  if (o.scenarios.includes('all')) o.scenarios = SCENARIOS;
  for (const s of o.scenarios) if (!SCENARIOS.includes(s)) usage(`unknown scenario "${s}"`);
  return o;
}

// ---- the page --------------------------------------------------------------------------------

export class Page {
  static async open(context) {
    const page = await context.newPage();
    const self = new Page(page);
    await page.exposeBinding('phoneEvent', (_source, json) => self.dispatch(JSON.parse(json)));
    await page.goto(PAGE_URL);
    return self;
  }

  constructor(page) {
    this.page = page;
    this.handlers = new Map();
    this.consoleErrors = [];
    page.on('console', (m) => { if (m.type() === 'error') this.consoleErrors.push(m.text()); });
    page.on('pageerror', (e) => this.consoleErrors.push(String(e)));
  }

  dispatch(event) {
    const fn = this.handlers.get(event.pc);
    if (fn) fn(event);
  }

  async call(method, ...args) {
    try {
      return await this.page.evaluate(([m, a]) => window.phone[m](...a), [method, args]);
    } catch (e) {
      throw new Error(`${method}: ${firstLine(e.message)}`);
    }
  }
}

// ---- one connection: Chromium offers, the program answers --------------------------------------

let sessionCount = 0;

class Session {
  // `config`: RTCConfiguration for Chromium; `peerArgs`: extra options for the program;
  // `mangleOffer`: changes the offer on its way to the program.
  static async open(ctx, { config = {}, peerArgs = [], mangleOffer = null, tag } = {}) {
    const s = new Session(ctx, `pc${++sessionCount}`);
    s.peer = new Answerer(ctx.options.peer, [...ctx.options.peerArgs, ...peerArgs],
                          { tag: tag ?? `peer ${s.name}` });
    ctx.cleanups.push(() => s.peer.kill());
    s.peer.on((msg) => s.fromPeer(msg));
    ctx.page.handlers.set(s.name, (event) => s.fromChromium(event));
    await ctx.page.call('create', s.name, 'offerer', config);
    s.offer = await ctx.page.call('offer', s.name);
    s.firstMid = /^a=mid:(\S+)/m.exec(s.offer)?.[1] ?? '0';
    const sent = mangleOffer ? mangleOffer(s.offer) : s.offer;
    s.peer.send({ type: 'offer', sdp: sent });
    s.offerSent = true;
    for (const m of s.pendingToPeer.splice(0)) s.peer.send(m);
    return s;
  }

  constructor(ctx, name) {
    this.ctx = ctx;
    this.name = name;
    this.offerSent = false;
    this.pendingToPeer = [];
    this.answered = false;
    this.pendingToChromium = [];
    this.chromiumCandidates = [];
    this.peerCandidates = [];
    this.peerEnded = false;
    this.bridgeErrors = [];
  }

  fromChromium(event) {
    let msg = null;
    if (event.type === 'candidate') {
      this.chromiumCandidates.push(event.candidate);
      msg = { type: 'candidate', candidate: event.candidate, mid: event.mid, index: event.index };
    } else if (event.type === 'end-of-candidates') {
      msg = { type: 'candidate', candidate: '', mid: this.firstMid, index: 0 };
    }
    if (!msg) return;
    if (process.env.PHONE_DEBUG) process.stderr.write(`[${this.name} →] ${JSON.stringify(msg)}\n`);
    if (this.offerSent) this.peer.send(msg); else this.pendingToPeer.push(msg);
  }

  fromPeer(msg) {
    if (process.env.PHONE_DEBUG) process.stderr.write(`[${this.name} ←] ${JSON.stringify(msg)}\n`);
    if (msg.type === 'answer') {
      this.answer = msg.sdp;
      this.toChromium('setAnswer', msg.sdp).then(() => {
        this.answered = true;
        for (const c of this.pendingToChromium.splice(0)) this.toChromium('addCandidate', c);
      });
    } else if (msg.type === 'candidate') {
      if (msg.candidate === '') this.peerEnded = true; else this.peerCandidates.push(msg.candidate);
      const c = { candidate: msg.candidate, mid: msg.mid ?? null, index: msg.index ?? null };
      if (this.answered) this.toChromium('addCandidate', c); else this.pendingToChromium.push(c);
    }
  }

  toChromium(method, arg) {
    return this.ctx.page.call(method, this.name, arg).catch((e) => {
      this.bridgeErrors.push(`${method}: ${firstLine(e.message)}`);
    });
  }

  // Chromium "connected" with both channels open, and the program saying "connected".
  async connected() {
    const ms = this.ctx.options.connectMs;
    let elapsed;
    try {
      elapsed = await this.ctx.page.call('connected', this.name, ms);
      await this.peer.waitFor((e) => e.type === 'state' && e.state === 'connected', 5000, '"connected" state');
    } catch (e) {
      throw new Error(`${firstLine(e.message)}${this.diagnosis()}`);
    }
    return elapsed;
  }

  diagnosis() {
    const lines = [];
    if (this.bridgeErrors.length) lines.push(`signalling: ${this.bridgeErrors.join('; ')}`);
    if (this.peer.problems.length) lines.push(`program: ${this.peer.problems.join('; ')}`);
    lines.push(`program states: ${this.peer.states().join(' → ') || 'none'}`);
    lines.push(`program candidates: ${this.peerCandidates.length}${this.peerEnded ? ' (ended)' : ''}; ` +
               `Chromium candidates: ${this.chromiumCandidates.length}`);
    if (this.answer === undefined) lines.push('no answer from the program');
    if (this.peer.exit) lines.push(`program exited: ${JSON.stringify(this.peer.exit)}`);
    return `\n  ${lines.join('\n  ')}`;
  }

  // Sends the plan from Chromium, checks every echo and that the program reported each message
  // on the right label with the right size.
  async exchange(plan) {
    const before = this.peer.events.filter((e) => e.type === 'message').length;
    const problems = await this.ctx.page.call('exchange', this.name, plan, this.ctx.options.messageMs);
    const reported = () => {
      const reports = this.peer.events.filter((e) => e.type === 'message').slice(before);
      return LABELS.map((label) => `"${label}" sent [${plan.filter((m) => m.label === label).map((m) => m.size)}], ` +
                        `program reported [${reports.filter((r) => r.label === label).map((r) => r.bytes)}]`);
    };
    if (problems.length) {
      throw new Error(`echo: ${problems.join('; ')}\n  ${reported().join('\n  ')}${this.diagnosis()}`);
    }
    const expected = plan.length;
    try {
      await this.peer.waitFor(() => this.peer.events.filter((e) => e.type === 'message').length >= before + expected,
                              5000, `${expected} "message" reports`);
    } catch (e) {
      throw new Error(`${firstLine(e.message)}${this.diagnosis()}`);
    }
    const reports = this.peer.events.filter((e) => e.type === 'message').slice(before);
    for (const label of LABELS) {
      const want = plan.filter((m) => m.label === label).map((m) => m.size);
      const got = reports.filter((r) => r.label === label).map((r) => r.bytes);
      if (JSON.stringify(want) !== JSON.stringify(got)) {
        throw new Error(`message reports differ from what Chromium sent:\n  ${reported().join('\n  ')}`);
      }
    }
    return plan.length;
  }

  // Closes the program first (it must exit 0), then Chromium's side.
  async close() {
    const exit = await this.peer.close(5000);
    const after = await this.ctx.page.call('state', this.name).catch(() => null);
    await this.ctx.page.call('close', this.name).catch(() => {});
    this.ctx.page.handlers.delete(this.name);
    if (exit.code !== 0) {
      throw new Error(`program exit after "close": ${JSON.stringify(exit)}${this.diagnosis()}`);
    }
    if (this.peer.problems.length) throw new Error(`program: ${this.peer.problems.join('; ')}`);
    return after;
  }
}

export function firstLine(text) {
  return String(text).split('\n')[0].replace(/^page\.evaluate: (Error: )?/, '');
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

const round = (ms) => Math.round(ms * 10) / 10;

// ---- scenarios -------------------------------------------------------------------------------

// Small messages one kind after the other, then the largest the answer allows on both labels at
// once with small ones queued behind them.
function messagePlans(largest) {
  return [
    LABELS.flatMap((label) => [
      { label, kind: 'text', size: 17 }, { label, kind: 'binary', size: 1000 },
      { label, kind: 'text', size: 0 }, { label, kind: 'binary', size: 0 },
    ]),
    [
      { label: 'input', kind: 'binary', size: largest }, { label: 'perguntas', kind: 'text', size: largest },
      { label: 'input', kind: 'text', size: 5 }, { label: 'perguntas', kind: 'binary', size: 7 },
    ],
  ];
}

// The answer must let Chromium send the largest message of the run.
function checkMaxMessageSize(session, largest) {
  const advertised = /^a=max-message-size:(\d+)/m.exec(session.answer ?? '')?.[1];
  if (advertised !== undefined && Number(advertised) !== 0 && Number(advertised) < largest) {
    throw new Error(`the answer advertises a=max-message-size:${advertised}, below the ${largest} bytes sent`);
  }
}

// The connection "connect" and "messages" share; a failed attempt is not repeated.
function mainSession(ctx) {
  ctx.main ??= (async () => {
    const session = await Session.open(ctx);
    ctx.mainSession = session;
    return { session, ms: await session.connected() };
  })();
  return ctx.main;
}

const scenarios = {
  async connect(ctx) {
    const { session, ms } = await mainSession(ctx);
    const pair = await ctx.page.call('selectedPair', session.name);
    return { offerToConnectedMs: round(ms), programStates: session.peer.states(), selectedPair: pair };
  },

  async messages(ctx) {
    const { session } = await mainSession(ctx);
    checkMaxMessageSize(session, ctx.options.largest);
    let count = 0;
    const planMs = [];
    for (const plan of messagePlans(ctx.options.largest)) {
      const started = performance.now();
      count += await session.exchange(plan);
      planMs.push(round(performance.now() - started));
    }
    return { messages: count, largest: ctx.options.largest, planMs };
  },

  async 'wrong-fingerprint'(ctx) {
    // Every fingerprint line gets the same wrong value: the first byte of the digest flipped.
    const mangle = (sdp) => sdp.replace(/^(a=fingerprint:\S+ )([0-9A-Fa-f]{2})/gm, (_, head, byte) =>
      head + (parseInt(byte, 16) ^ 0xff).toString(16).toUpperCase().padStart(2, '0'));
    const s = await Session.open(ctx, { mangleOffer: mangle });
    if (mangle(s.offer) === s.offer) throw new Error('the offer has no a=fingerprint line to alter');
    try {
      await s.peer.waitFor((e) => e.type === 'state' && e.state === 'failed', ctx.options.failWindowMs,
                           '"failed" state');
    } catch (e) {
      throw new Error(`${firstLine(e.message)}${s.diagnosis()}`);
    }
    const chromium = await ctx.page.call('state', s.name);
    if (s.peer.states().includes('connected')) throw new Error('the program said "connected" before "failed"');
    // A DTLS client that checks the fingerprint only after its handshake lets Chromium, the
    // server, finish and say "connected" although the program has refused it; noted, not failed.
    const chromiumConnected = chromium.states.includes('connected');
    if (chromiumConnected) {
      process.stderr.write('phone: wrong-fingerprint: note: Chromium reached "connected" before the program ' +
                           `failed (Chromium states: ${chromium.states.join(' → ')})\n`);
    }
    await s.close();
    return { programStates: s.peer.states(), chromiumStates: chromium.states, chromiumConnected };
  },

  'relay-udp': (ctx) => relay(ctx, 'udp'),
  'relay-tcp': (ctx) => relay(ctx, 'tcp'),

  async baseline(ctx) {
    const ours = [];
    const chromium = [];
    for (let i = 0; i < ctx.options.runs; i++) {
      // Alternating the order keeps warm-up effects from favouring either side.
      const order = i % 2 ? [chromiumPair, program] : [program, chromiumPair];
      for (const run of order) await run();
    }
    async function program() {
      const s = await Session.open(ctx);
      ours.push(await s.connected());
      await s.close();
    }
    async function chromiumPair() {
      chromium.push(await chromiumToChromium(ctx));
    }
    const result = {
      runs: ctx.options.runs,
      programMedianMs: round(median(ours)), chromiumMedianMs: round(median(chromium)),
      programMs: ours.map(round), chromiumMs: chromium.map(round),
    };
    process.stderr.write(`phone: offer→connected median over ${result.runs} runs: program ` +
                         `${result.programMedianMs} ms, Chromium-to-Chromium ${result.chromiumMedianMs} ms\n`);
    return result;
  },
};

// The sent picture: 1280x720 at 30 frames a second. The decoding rate only has to be plausible:
// a sanitizer build of the program on a busy machine paces unevenly.
const VIDEO = { width: 1280, height: 720, minRate: 10, maxRate: 45 };

async function receivedVideo(session, ctx) {
  const v = await ctx.page.call('videoStats', session.name, ctx.options.connectMs, 2000);
  const problems = [];
  if (v.frameWidth !== VIDEO.width || v.frameHeight !== VIDEO.height) {
    problems.push(`frames are ${v.frameWidth}x${v.frameHeight}, not ${VIDEO.width}x${VIDEO.height}`);
  }
  if (!(v.rate >= VIDEO.minRate && v.rate <= VIDEO.maxRate)) {
    problems.push(`${round(v.rate)} frames decoded a second, outside ${VIDEO.minRate}..${VIDEO.maxRate}`);
  }
  if (problems.length) throw new Error(`video: ${problems.join('; ')}\n  inbound-rtp: ${JSON.stringify(v)}`);
  v.firstFrame.waitedMs = round(v.firstFrame.waitedMs);
  return { ...v, rate: round(v.rate), seconds: round(v.seconds) };
}

// The program's reports of the RTCP its senders received.
const rtcpLines = (session) => session.peer.events.filter((e) => e.type === 'rtcp');

const mediaScenarios = {
  async video(ctx) {
    const { session } = await mainSession(ctx);
    ctx.video = await receivedVideo(session, ctx);
    return ctx.video;
  },

  async audio(ctx) {
    const { session } = await mainSession(ctx);
    const a = await ctx.page.call('audioPeak', session.name, 1500);
    // A bin is under 6 Hz wide at 48 kHz; the tone must stand out of the noise floor too.
    if (Math.abs(a.peakHz - 1000) > 4 * a.binHz || !(a.peakDb > -60)) {
      throw new Error(`audio: strongest frequency ${round(a.peakHz)} Hz at ${round(a.peakDb)} dB, ` +
                      `not a 1 kHz tone: ${JSON.stringify(a)}`);
    }
    return { ...a, peakHz: round(a.peakHz), peakDb: round(a.peakDb) };
  },

  // Chromium reports on the video it receives (RR blocks naming the video SSRC), and every key
  // frame request it counts as sent (PLI, FIR) reaches the program. Chromium asks for key frames
  // while its decoder waits for a first one; a stream whose first key frame arrives intact gives
  // it no reason to, which is noted rather than failed.
  async rtcp(ctx) {
    const { session } = await mainSession(ctx);
    ctx.video ??= await receivedVideo(session, ctx);
    const ssrc = ctx.video.ssrc;
    const seen = (kinds) => rtcpLines(session).filter((e) => kinds.includes(e.kind) && e.ssrc === ssrc).length;
    const counts = () => {
      const out = {};
      for (const e of rtcpLines(session)) {
        const key = `${e.ssrc === ssrc ? 'video' : e.ssrc}:${e.kind}`;
        out[key] = (out[key] ?? 0) + 1;
      }
      return out;
    };
    let rr;
    try {
      rr = await session.peer.waitFor((e) => e.type === 'rtcp' && e.kind === 'rr' && e.ssrc === ssrc &&
                                      e.lost !== undefined, 5000, `receiver report with a block for the video SSRC ${ssrc}`);
    } catch (e) {
      throw new Error(`rtcp: ${firstLine(e.message)}; program saw ${JSON.stringify(counts())}`);
    }
    const stats = await ctx.page.call('videoStats', session.name, 1000, 10);
    const requested = { pli: stats.pliCount ?? 0, fir: stats.firCount ?? 0 };
    if (requested.pli + requested.fir === 0) {
      process.stderr.write('phone: rtcp: note: Chromium sent no PLI or FIR, so none was checked\n');
    } else {
      try {
        await session.peer.waitFor(() => seen(['pli']) >= requested.pli && seen(['fir']) >= requested.fir, 3000,
                                   `${requested.pli} PLI and ${requested.fir} FIR for the video SSRC ${ssrc}`);
      } catch (e) {
        throw new Error(`rtcp: Chromium sent ${requested.pli} PLI and ${requested.fir} FIR, the program saw ` +
                        `${seen(['pli'])} and ${seen(['fir'])}: ${JSON.stringify(counts())}`);
      }
    }
    return { videoSsrc: ssrc, program: counts(), lost: rr.lost, chromiumSent: requested };
  },

  'relay-video-udp': (ctx) => relayVideo(ctx, 'udp'),
  'relay-video-tcp': (ctx) => relayVideo(ctx, 'tcp'),

  // A receiver meeting the stream in the middle (the program leaves out its first picture, the
  // key frame) cannot decode until it gets a key frame: its PLIs must reach the program, which
  // answers with one.
  async pli(ctx) {
    const s = await Session.open(ctx, { peerArgs: ['--join-late'], tag: 'peer pli' });
    await s.connected();
    const video = await receivedVideo(s, ctx);
    const sent = video.firstFrame.pliCount ?? 0;
    if (sent === 0) throw new Error(`Chromium decoded without asking for a key frame: ${JSON.stringify(video)}`);
    const seen = () => rtcpLines(s).filter((e) => e.kind === 'pli' && e.ssrc === video.ssrc).length;
    try {
      await s.peer.waitFor(() => seen() >= sent, 3000, `${sent} PLI for the video SSRC ${video.ssrc}`);
    } catch (e) {
      throw new Error(`pli: Chromium sent ${sent} PLI before its first frame, the program saw ${seen()}`);
    }
    const keyFrames = s.peer.events.filter((e) => e.type === 'key-frame').length;
    if (keyFrames === 0) throw new Error('pli: the program made no key frame for the PLIs it saw');
    await s.close();
    return { chromiumPli: sent, programPli: seen(), programKeyFrames: keyFrames, firstFrameMs: video.firstFrame.waitedMs,
             rate: video.rate };
  },

  // The program loses the first send of every 25th video packet: Chromium asks for each with a
  // NACK, the program sends it again, and the picture decodes at its rate as if nothing was lost.
  async nack(ctx) {
    const s = await Session.open(ctx, { peerArgs: ['--drop-video', '25'], tag: 'peer nack' });
    await s.connected();
    const video = await receivedVideo(s, ctx);
    const of = (type) => s.peer.events.filter((e) => e.type === type && e.ssrc === video.ssrc).map((e) => e.seq);
    const dropped = of('dropped');
    if (!dropped.length) throw new Error('nack: the program dropped no video packet');
    const missing = () => {
      const resent = new Set(of('resent'));
      return dropped.filter((seq) => !resent.has(seq));
    };
    try {
      await s.peer.waitFor(() => missing().length === 0, 3000, 'a retransmission of every dropped packet');
    } catch {
      throw new Error(`nack: ${missing().length} of ${dropped.length} dropped packets were never sent again ` +
                      `(first: ${missing().slice(0, 5)}); program saw ${rtcpLines(s).filter((e) => e.kind === 'nack').length} NACKs`);
    }
    const nacks = rtcpLines(s).filter((e) => e.kind === 'nack' && e.ssrc === video.ssrc).length;
    const stats = await ctx.page.call('inbound', s.name, 'video');
    if (!(stats.nackCount > 0) || nacks === 0) {
      throw new Error(`nack: Chromium counts ${stats.nackCount} NACKs sent, the program saw ${nacks}`);
    }
    await s.close();
    return { dropped: dropped.length, resent: of('resent').length, chromiumNacks: stats.nackCount, programNacks: nacks,
             packetsLost: stats.packetsLost, rate: video.rate, framesDecoded: video.framesDecoded };
  },

  // The program loses every 20th video packet for good (retransmissions too): Chromium's receiver
  // reports must say so, and their cumulative count must be exactly the packets the program lost
  // up to the highest sequence number reported.
  async loss(ctx) {
    const s = await Session.open(ctx, { peerArgs: ['--lose-video', '20'], tag: 'peer loss' });
    await s.connected();
    const first = await s.peer.waitFor((e) => e.type === 'lost', 5000, 'a first lost video packet');
    const ssrc = first.ssrc;
    const reports = () => rtcpLines(s).filter((r) => r.kind === 'rr' && r.ssrc === ssrc);
    try {
      await s.peer.waitFor(() => reports().filter((r) => r.lost > 0).length >= 3, 8000,
                           `three receiver reports with loss for the video SSRC ${ssrc}`);
    } catch (e) {
      throw new Error(`loss: ${firstLine(e.message)}; reports so far: ${JSON.stringify(reports())}`);
    }
    // The lines come in the program's order: a packet's "lost" line before any report about it.
    const lostUpTo = (index, highest) => s.peer.events.slice(0, index).filter((e) => e.type === 'lost' &&
      e.ssrc === ssrc && !e.retransmission && ((highest - e.seq) & 0xffff) < 0x8000).length;
    const checked = [];
    s.peer.events.forEach((e, i) => {
      if (e.type !== 'rtcp' || e.kind !== 'rr' || e.ssrc !== ssrc || e.cumulative === undefined) return;
      checked.push({ fraction: e.lost, cumulative: e.cumulative, expected: lostUpTo(i, e.highest & 0xffff) });
    });
    const wrong = checked.filter((c) => c.cumulative !== c.expected);
    if (wrong.length) {
      throw new Error(`loss: receiver reports count other losses than the program made: ${JSON.stringify(wrong.slice(0, 5))}`);
    }
    const stats = await ctx.page.call('inbound', s.name, 'video');
    if (!(stats?.packetsLost > 0)) throw new Error(`loss: Chromium counts no packet lost: ${JSON.stringify(stats)}`);
    await s.close();
    return { reports: checked.length, fractions: checked.map((c) => c.fraction), cumulative: checked.at(-1).cumulative,
             chromiumPacketsLost: stats.packetsLost, chromiumPli: stats.pliCount,
             programPli: rtcpLines(s).filter((e) => e.kind === 'pli').length };
  },
};
Object.assign(scenarios, mediaScenarios);

// Runs `fn(turn)` with a coturn of its own serving `transport`; a failure carries coturn's last
// log lines.
async function withTurn(ctx, transport, fn) {
  const turn = await startTurn(ctx.workDir, transport, { exe: ctx.options.turnserver });
  ctx.cleanups.push(() => turn.stop());
  try {
    return await fn(turn);
  } catch (e) {
    throw new Error(`${e.message}\n  coturn log (last lines):\n    ${turn.log.slice(-15).join('\n    ')}`);
  } finally {
    await turn.stop();
    if (process.env.PHONE_DEBUG) process.stderr.write(`[coturn] ${turn.log.join('\n[coturn] ')}\n`);
  }
}

// Chromium and the program, both relay-only through `turn`, connected over a relay-to-relay pair
// on `transport`.
async function relayConnected(ctx, transport, turn) {
  const s = await Session.open(ctx, {
    config: { iceServers: [{ urls: turn.url, username: TURN_USER, credential: TURN_PASS }], iceTransportPolicy: 'relay' },
    peerArgs: ['--ice-server', turn.url, '--ice-user', TURN_USER, '--ice-pass', TURN_PASS, '--relay-only'],
  });
  const ms = await s.connected();
  const pair = await ctx.page.call('selectedPair', s.name);
  if (!pair || pair.local.type !== 'relay' || pair.local.relayProtocol !== transport || pair.remote.type !== 'relay') {
    throw new Error(`selected pair is not relay-to-relay over TURN/${transport}: ${JSON.stringify(pair)}`);
  }
  return { s, ms, pair };
}

const relayVideo = (ctx, transport) => withTurn(ctx, transport, async (turn) => {
  const { s, ms } = await relayConnected(ctx, transport, turn);
  const video = await receivedVideo(s, ctx);
  await s.close();
  return { offerToConnectedMs: round(ms), video };
});

const relay = (ctx, transport) => withTurn(ctx, transport, async (turn) => {
  const { s, ms, pair } = await relayConnected(ctx, transport, turn);
  const notRelay = s.peerCandidates.filter((c) => !/ typ relay( |$)/.test(c));
  if (notRelay.length) throw new Error(`the program offered non-relay candidates with --relay-only: ${notRelay[0]}`);
  if (!s.peerCandidates.length && !/ typ relay /.test(s.answer)) {
    throw new Error('the program gave no relay candidate');
  }
  const plan = LABELS.flatMap((label) => [{ label, kind: 'text', size: 33 }, { label, kind: 'binary', size: 1200 }]);
  plan.push({ label: 'input', kind: 'binary', size: ctx.options.largest });
  checkMaxMessageSize(s, ctx.options.largest);
  const messages = await s.exchange(plan);
  await s.close();
  return { offerToConnectedMs: round(ms), selectedPair: pair, messages };
});

// Two pages of the same browser, one offering and one answering, signalling bridged here the same
// way as for the program, so the two times compare.
async function chromiumToChromium(ctx) {
  ctx.second ??= await Page.open(ctx.context);
  const a = ctx.page;
  const b = ctx.second;
  const n = ++sessionCount;
  const nameA = `pc${n}a`;
  const nameB = `pc${n}b`;
  let offered = false;
  let answered = false;
  const toB = [];
  const toA = [];
  const errors = [];
  const add = (page, name, c) => page.call('addCandidate', name, c).catch((e) => errors.push(firstLine(e.message)));
  const forward = (queue, ready, page, name) => (event) => {
    let c = null;
    if (event.type === 'candidate') c = { candidate: event.candidate, mid: event.mid, index: event.index };
    else if (event.type === 'end-of-candidates') c = { candidate: '', mid: null, index: null };
    if (!c) return;
    if (ready()) add(page, name, c); else queue.push(c);
  };
  a.handlers.set(nameA, forward(toB, () => offered, b, nameB));
  b.handlers.set(nameB, forward(toA, () => answered, a, nameA));
  await a.call('create', nameA, 'offerer', {});
  await b.call('create', nameB, 'answerer', {});
  const offer = await a.call('offer', nameA);
  const answer = await b.call('answer', nameB, offer);
  offered = true;
  for (const c of toB.splice(0)) add(b, nameB, c);
  await a.call('setAnswer', nameA, answer);
  answered = true;
  for (const c of toA.splice(0)) add(a, nameA, c);
  let ms;
  try {
    ms = await a.call('connected', nameA, ctx.options.connectMs);
  } catch (e) {
    throw new Error(`Chromium-to-Chromium: ${firstLine(e.message)}${errors.length ? `; ${errors.join('; ')}` : ''}`);
  }
  await a.call('close', nameA);
  await b.call('close', nameB);
  a.handlers.delete(nameA);
  b.handlers.delete(nameB);
  return ms;
}

// ---- main ------------------------------------------------------------------------------------

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (e) {
    throw new Error(`playwright-core is not installed in ${path.join(here, '..', 'node_modules')} ` +
                    `(scripts/setup runs "npm install" in tools/): ${firstLine(e.message)}`);
  }
}

// Headless Chromium with a profile and home of its own under `workDir`, serving the rig's page;
// returns the browser context and the opened page. tools/phone/agent.mjs starts it the same way.
// With `display`, a headed Chromium on that X display instead (a small window in the top left
// corner), whose getDisplayMedia shares the whole screen without asking.
export async function launchChromium(chromiumPath, workDir, { display = null } = {}) {
  if (!existsSync(chromiumPath)) {
    throw new Error(`Chromium is not installed (${chromiumPath} missing; scripts/setup installs "chromium")`);
  }
  const { chromium } = await loadPlaywright();
  const profile = path.join(workDir, 'profile');
  const home = path.join(workDir, 'home');
  rmSync(profile, { recursive: true, force: true });
  mkdirSync(profile, { recursive: true });
  mkdirSync(home, { recursive: true });

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: false,
    // A headed window keeps the size it is given (Playwright would make it 1280x720).
    ...(display ? { viewport: null } : {}),
    args: [...(display ? ['--auto-select-desktop-capture-source=Entire screen', '--window-size=400,300',
                          '--window-position=0,0']
                        : ['--headless=new']),
           '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required'],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
           XDG_CACHE_HOME: path.join(home, '.cache'), ...(display ? { DISPLAY: display } : {}) },
  });
  try {
    // Without camera/microphone permission Chromium hides its host addresses and gathers no
    // loopback candidates.
    await context.grantPermissions(['camera', 'microphone'], { origin: new URL(PAGE_URL).origin });
    const pageScript = readFileSync(path.join(here, 'page.js'), 'utf8');
    await context.route(`${new URL(PAGE_URL).origin}/**`, (route) => route.fulfill({
      contentType: 'text/html',
      body: `<!doctype html><html><head><meta charset="utf-8"><script>${pageScript}</script></head><body></body></html>`,
    }));
    return { context, page: await Page.open(context) };
  } catch (e) {
    await context.close().catch(() => {});
    throw e;
  }
}

// The shell of a rig run: a watchdog for the whole run, the scenarios one after the other (each
// timed, a failure recorded and the run going on unless `stop` says otherwise), the clean-ups in
// reverse order, one JSON result on stdout and the exit status.
export async function runRig({ tag, options, result, ctx, prepare, scenarios, stop = () => false, finish = async () => {} }) {
  const watchdog = setTimeout(() => {
    process.stderr.write(`${tag}: FAILED: the run took longer than ${options.deadlineMs} ms\n`);
    result.error = 'deadline';
    process.stdout.write(JSON.stringify(result) + '\n');
    process.exit(1);
  }, options.deadlineMs);
  try {
    await prepare();
    for (const name of options.scenarios) {
      const started = Date.now();
      try {
        result.scenarios[name] = { ok: true, ...(await scenarios[name](ctx)) };
      } catch (e) {
        result.scenarios[name] = { ok: false, error: e.message };
        process.stderr.write(`${tag}: ${name} FAILED: ${e.message}\n`);
      }
      result.scenarios[name].seconds = Math.round((Date.now() - started) / 100) / 10;
      if (stop(name)) break;
    }
    await finish();
    result.ok = options.scenarios.every((n) => result.scenarios[n]?.ok) &&
      Object.values(result.scenarios).every((s) => s.ok);
  } catch (e) {
    result.error = e.message;
    process.stderr.write(`${tag}: FAILED: ${e.message}\n`);
  } finally {
    for (const fn of ctx.cleanups.reverse()) {
      try { await fn(); } catch { /* already gone */ }
    }
    if (!options.workDir && ctx.workDir) rmSync(ctx.workDir, { recursive: true, force: true });
    clearTimeout(watchdog);
  }
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(result.ok ? 0 : 1);
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const result = { ok: false, peer: options.peer, scenarios: {} };
  const ctx = { options, cleanups: [] };
  await runRig({
    tag: 'phone', options, result, ctx, scenarios,
    prepare: async () => {
      if (!existsSync(options.chromium)) {
        throw new Error(`Chromium is not installed (${options.chromium} missing; scripts/setup installs "chromium")`);
      }
      if (!existsSync(options.peer)) throw new Error(`answering program ${options.peer} does not exist`);
      ctx.workDir = options.workDir ?? mkdtempSync(path.join(os.tmpdir(), 'phone-'));
      ({ context: ctx.context, page: ctx.page } = await launchChromium(options.chromium, ctx.workDir));
      ctx.cleanups.push(() => ctx.context.close());
      result.chromium = ctx.context.browser()?.version() ?? null;
    },
    finish: async () => {
      if (!ctx.mainSession) return;
      try {
        result.mainClose = await ctx.mainSession.close();
      } catch (e) {
        result.scenarios.close = { ok: false, error: e.message };
        process.stderr.write(`phone: close FAILED: ${e.message}\n`);
      }
    },
  });
}

// Run as a program, not when agent.mjs imports the launch and the page from here.
if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) main();
