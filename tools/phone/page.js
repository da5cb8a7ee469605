// Runs inside the Chromium page. Node drives it through window.phone and hears back through
// window.phoneEvent (a binding the harness exposes). Every peer connection has a name so one
// page can hold several (the offerer of each scenario, and the answerer of the baseline pair).
'use strict';

(() => {
  const pcs = new Map();

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const emit = (name, event) => window.phoneEvent(JSON.stringify({ pc: name, ...event }));

  // Resolves when `test()` holds, checked on each event of `target`; rejects after `ms` or when it throws.
  function until(target, eventName, test, ms, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => finish(new Error(`${typeof what === 'function' ? what() : what} not reached within ${ms} ms`)), ms);
      function finish(error) {
        clearTimeout(timer);
        target.removeEventListener(eventName, check);
        if (error) reject(error); else resolve();
      }
      function check() {
        try {
          if (test()) finish(null);
        } catch (e) {
          finish(e);
        }
      }
      target.addEventListener(eventName, check);
      check();
    });
  }

  function watchChannel(entry, channel) {
    channel.binaryType = 'arraybuffer';
    const queue = [];
    const waiting = [];
    // Everything that arrived, also what nextMessage took, for counting afterwards.
    channel.log = [];
    channel.addEventListener('message', (e) => {
      channel.log.push(e.data);
      const w = waiting.shift();
      if (w) w(e.data); else queue.push(e.data);
    });
    channel.nextMessage = (ms) => new Promise((resolve, reject) => {
      if (queue.length) return resolve(queue.shift());
      const timer = setTimeout(() => {
        const i = waiting.indexOf(take);
        if (i >= 0) waiting.splice(i, 1);
        reject(new Error(`no message on "${channel.label}" within ${ms} ms`));
      }, ms);
      function take(data) { clearTimeout(timer); resolve(data); }
      waiting.push(take);
    });
    entry.channels.set(channel.label, channel);
  }

  // Deterministic contents so a corrupted, truncated or reordered echo shows.
  function makeBinary(size, seed) {
    const bytes = new Uint8Array(size);
    let x = (seed * 2654435761) >>> 0 || 1;
    for (let i = 0; i < size; i++) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      bytes[i] = x & 0xff;
    }
    return bytes.buffer;
  }
  // Text of exactly `size` UTF-8 bytes mixing one-, two- and three-byte characters.
  const TEXT_PIECES = ['a', 'ç', 'ã', '€', 'Z', ' ', 'é', '0'].map((p) => [p, new TextEncoder().encode(p).length]);
  function makeText(size, seed) {
    const out = [];
    let bytes = 0;
    let i = seed;
    while (bytes < size) {
      let [p, n] = TEXT_PIECES[i++ % TEXT_PIECES.length];
      if (bytes + n > size) { p = 'x'; n = 1; }
      out.push(p);
      bytes += n;
    }
    return out.join('');
  }
  function sameContent(a, b) {
    if (typeof a === 'string' || typeof b === 'string') return a === b;
    if (!(a instanceof ArrayBuffer) || !(b instanceof ArrayBuffer)) return false;
    if (a.byteLength !== b.byteLength) return false;
    const x = new Uint8Array(a);
    const y = new Uint8Array(b);
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
    return true;
  }
  function describe(data) {
    if (typeof data === 'string') return `text of ${new TextEncoder().encode(data).length} bytes`;
    if (data instanceof ArrayBuffer) return `binary of ${data.byteLength} bytes`;
    return `a ${typeof data}`;
  }

  // The received video playing in a muted <video> element, as a page showing it would.
  function videoElement(entry) {
    if (!entry.videoElement) {
      const element = document.createElement('video');
      element.muted = true;
      element.autoplay = true;
      element.srcObject = new MediaStream([entry.video.receiver.track]);
      document.body.append(element);
      element.play().catch(() => {});
      entry.videoElement = element;
    }
    return entry.videoElement;
  }

  // The received audio playing in a muted <audio> element: Chromium feeds Web Audio silence and
  // lets its jitter buffer fill unless a media element plays the track.
  async function playMuted(entry) {
    const element = new Audio();
    element.muted = true;
    element.srcObject = new MediaStream([entry.audio.receiver.track]);
    await element.play().catch(() => {});
    return element;
  }

  // An encoded transform on the video receiver: it passes every frame through untouched, notes
  // when each key frame arrives, and can ask the sender for one (Chromium sends that as a PLI).
  function keyFrameProbe(entry) {
    const code = `
      let transformer = null;
      onrtctransform = (e) => {
        transformer = e.transformer;
        transformer.readable.pipeThrough(new TransformStream({
          transform(frame, out) {
            if (frame.type === 'key') postMessage({ key: performance.timeOrigin + performance.now() });
            out.enqueue(frame);
          },
        })).pipeTo(transformer.writable);
      };
      onmessage = async () => {
        const at = performance.timeOrigin + performance.now();
        try {
          await transformer.sendKeyFrameRequest();
          postMessage({ requested: at });
        } catch (err) {
          postMessage({ requested: at, error: String(err) });
        }
      };`;
    const worker = new Worker(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const probe = { worker, keys: [], listeners: new Set() };
    worker.onmessage = (e) => {
      if (e.data.key) probe.keys.push(e.data.key);
      for (const fn of probe.listeners) fn(e.data);
    };
    entry.video.receiver.transform = new RTCRtpScriptTransform(worker, {});
    entry.keyFrameProbe = probe;
  }

  window.phone = {
    // role 'offerer': data channels "input" and "perguntas", recvonly video and (unless
    // `options.audio` is false) audio.
    // role 'answerer': takes the channels the other side opens (used by the baseline pair).
    create(name, role, config, options = {}) {
      const pc = new RTCPeerConnection(config);
      const entry = { pc, role, channels: new Map(), offerAt: 0, connectedAt: 0, states: [] };
      pcs.set(name, entry);
      pc.addEventListener('icecandidate', (e) => {
        if (e.candidate && e.candidate.candidate) {
          emit(name, { type: 'candidate', candidate: e.candidate.candidate,
                       mid: e.candidate.sdpMid, index: e.candidate.sdpMLineIndex });
        } else if (!e.candidate) {
          emit(name, { type: 'end-of-candidates' });
        }
      });
      pc.addEventListener('connectionstatechange', () => {
        const state = pc.connectionState;
        if (state === 'connected' && !entry.connectedAt) entry.connectedAt = performance.now();
        entry.states.push(state);
        emit(name, { type: 'state', state });
      });
      if (role === 'offerer') {
        watchChannel(entry, pc.createDataChannel('input'));
        watchChannel(entry, pc.createDataChannel('perguntas'));
        entry.video = pc.addTransceiver('video', { direction: 'recvonly' });
        // Chromium answering as the sender sends VP8 when the offer holds it, whatever codecs its
        // answer lists: `options.h264` offers H.264 alone.
        if (options.h264) {
          entry.video.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => /h264/i.test(c.mimeType)));
        }
        if (options.keyFrameProbe) keyFrameProbe(entry);
        // An app shows the picture from the start: its <video> element is there before the first frame.
        if (options.show) videoElement(entry);
        if (options.audio !== false) entry.audio = pc.addTransceiver('audio', { direction: 'recvonly' });
      } else {
        // The baseline's answerer echoes like the answering program does.
        pc.addEventListener('datachannel', (e) => {
          const ch = e.channel;
          ch.binaryType = 'arraybuffer';
          ch.addEventListener('message', (m) => ch.send(m.data));
        });
      }
      return true;
    },

    // `gathered`: the offer once gathering is over, holding every candidate (none trickled after it).
    async offer(name, { gathered = false } = {}) {
      const { pc } = pcs.get(name);
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      if (gathered) {
        await until(pc, 'icegatheringstatechange', () => pc.iceGatheringState === 'complete', 10000,
                    'the end of gathering');
      }
      pcs.get(name).offerAt = performance.now();
      return pc.localDescription.sdp;
    },

    async answer(name, offerSdp) {
      const { pc } = pcs.get(name);
      await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return pc.localDescription.sdp;
    },

    async setAnswer(name, sdp) {
      await pcs.get(name).pc.setRemoteDescription({ type: 'answer', sdp });
      return true;
    },

    async addCandidate(name, c) {
      const { pc } = pcs.get(name);
      if (c.candidate === '' && c.mid == null && c.index == null) {
        await pc.addIceCandidate();
      } else {
        const init = { candidate: c.candidate };
        if (c.mid != null) init.sdpMid = c.mid;
        if (c.index != null) init.sdpMLineIndex = c.index;
        await pc.addIceCandidate(init);
      }
      return true;
    },

    // Waits for "connected" and both channels open; returns offer→connected in ms.
    async connected(name, ms) {
      const entry = pcs.get(name);
      const { pc } = entry;
      await until(pc, 'connectionstatechange',
                  () => {
                    if (pc.connectionState === 'failed') {
                      throw new Error(`connection failed (states: ${entry.states.join(' → ')})`);
                    }
                    return pc.connectionState === 'connected';
                  },
                  ms, () => `"connected" (states so far: ${entry.states.join(' → ') || 'none'})`);
      for (const ch of entry.channels.values()) {
        await until(ch, 'open', () => ch.readyState === 'open', ms, `data channel "${ch.label}" open`);
      }
      return entry.connectedAt - entry.offerAt;
    },

    state(name) {
      const entry = pcs.get(name);
      return { connection: entry.pc.connectionState, ice: entry.pc.iceConnectionState, states: entry.states,
               channels: [...entry.channels.values()].map((c) => ({ label: c.label, state: c.readyState })) };
    },

    // Sends every message of `plan` ({label, kind: 'text'|'binary', size}) without waiting, then checks
    // that each channel echoes its messages back in order, kind and content intact.
    async exchange(name, plan, ms) {
      const entry = pcs.get(name);
      const sent = new Map();
      plan.forEach((m, i) => {
        const ch = entry.channels.get(m.label);
        if (!ch) throw new Error(`no data channel "${m.label}"`);
        const data = m.kind === 'text' ? makeText(m.size, i + 1) : makeBinary(m.size, i + 1);
        ch.send(data);
        if (!sent.has(m.label)) sent.set(m.label, []);
        sent.get(m.label).push({ data, m });
      });
      const problems = [];
      await Promise.all([...sent.entries()].map(async ([label, list]) => {
        const ch = entry.channels.get(label);
        for (const { data, m } of list) {
          let echo;
          try {
            echo = await ch.nextMessage(ms);
          } catch (e) {
            problems.push(`"${label}": ${m.kind} of ${m.size} bytes: ${e.message}`);
            return;
          }
          if (!sameContent(data, echo)) {
            problems.push(`"${label}": sent ${m.kind} of ${m.size} bytes, echo was ${describe(echo)}` +
                          (typeof echo === typeof data && describe(echo) === describe(data) ? ' with other content' : ''));
            return;
          }
        }
      }));
      return problems;
    },

    // Chromium's statistics of the received video: waits up to `ms` for a first decoded frame, then
    // samples twice `spanMs` apart so the decoding rate shows. The track plays in a muted <video>
    // element, as a page showing it would.
    async videoStats(name, ms, spanMs) {
      const entry = pcs.get(name);
      videoElement(entry);
      const inbound = async () => {
        let found = null;
        (await entry.video.receiver.getStats()).forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'video') found = s;
        });
        return found;
      };
      const asked = performance.now();
      const waitUntil = asked + ms;
      let first = await inbound();
      while (!(first?.framesDecoded > 0)) {
        if (performance.now() > waitUntil) {
          throw new Error(`no decoded video frame within ${ms} ms (inbound-rtp: ${JSON.stringify(first)})`);
        }
        await sleep(50);
        first = await inbound();
      }
      const started = performance.now();
      const firstFrame = { waitedMs: started - asked, pliCount: first.pliCount, firCount: first.firCount,
                           keyFramesDecoded: first.keyFramesDecoded, frameWidth: first.frameWidth,
                           frameHeight: first.frameHeight };
      await sleep(spanMs);
      const last = await inbound();
      const seconds = (performance.now() - started) / 1000;
      return {
        ssrc: last.ssrc, seconds, framesDecoded: last.framesDecoded, firstFrame,
        rate: (last.framesDecoded - first.framesDecoded) / seconds,
        frameWidth: last.frameWidth, frameHeight: last.frameHeight, framesPerSecond: last.framesPerSecond,
        keyFramesDecoded: last.keyFramesDecoded, packetsReceived: last.packetsReceived, packetsLost: last.packetsLost,
        pliCount: last.pliCount, firCount: last.firCount, nackCount: last.nackCount,
        element: entry.videoElement ? { width: entry.videoElement.videoWidth, height: entry.videoElement.videoHeight } : null,
      };
    },

    // The receiver's inbound-rtp statistics for `kind`, or null before any packet arrived.
    async inbound(name, kind) {
      let found = null;
      (await pcs.get(name)[kind].receiver.getStats()).forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === kind) found = s;
      });
      return found;
    },

    // Plays the received audio in a muted <audio> element until the connection closes, as a phone
    // does: Chromium takes audio out of its jitter buffer only while something plays the track, so
    // without this the buffer fills between measurements.
    async audioListen(name) {
      const entry = pcs.get(name);
      if (entry.listening) return;
      entry.listening = await playMuted(entry);
    },

    // When the received audio first turns loud: listens for `ms`, ignoring the first `quietMs`
    // (which should be quiet), and gives the wall-clock time (Date.now()) at which the level over
    // the last 256 samples first passed `rms`, with the loudest level heard before that.
    async audioOnset(name, quietMs, ms, rms) {
      const entry = pcs.get(name);
      const element = await playMuted(entry);
      const stream = element.srcObject;
      const context = new AudioContext({ latencyHint: 'interactive' });
      await context.resume();
      try {
        const source = new MediaStreamAudioSourceNode(context, { mediaStream: stream });
        const analyser = new AnalyserNode(context, { fftSize: 256 });
        source.connect(analyser);
        const samples = new Float32Array(analyser.fftSize);
        const level = () => {
          analyser.getFloatTimeDomainData(samples);
          let sum = 0;
          for (const v of samples) sum += v * v;
          return Math.sqrt(sum / samples.length);
        };
        const started = Date.now();
        let quietMax = 0;
        while (Date.now() - started < ms) {
          await sleep(1);
          const now = Date.now();
          const l = level();
          if (now - started < quietMs) { quietMax = Math.max(quietMax, l); continue; }
          if (l > rms) return { onsetAt: now, level: l, quietMax, startedAt: started };
          quietMax = Math.max(quietMax, l);
        }
        return { onsetAt: null, quietMax, startedAt: started };
      } finally {
        await context.close();
        element.srcObject = null;
      }
    },

    // The strongest frequency of the received audio over `ms`, through Web Audio. The track also
    // plays in a muted <audio> element: without a media element Chromium feeds Web Audio silence.
    async audioPeak(name, ms) {
      const entry = pcs.get(name);
      const element = await playMuted(entry);
      const stream = element.srcObject;
      const context = new AudioContext();
      await context.resume();
      try {
        const source = new MediaStreamAudioSourceNode(context, { mediaStream: stream });
        const analyser = new AnalyserNode(context, { fftSize: 8192, smoothingTimeConstant: 0 });
        source.connect(analyser);
        const bins = new Float32Array(analyser.frequencyBinCount);
        const binHz = context.sampleRate / analyser.fftSize;
        let best = { peakHz: 0, peakDb: -Infinity };
        const until = performance.now() + ms;
        while (performance.now() < until) {
          await sleep(100);
          analyser.getFloatFrequencyData(bins);
          let at = 0;
          for (let i = 1; i < bins.length; i++) if (bins[i] > bins[at]) at = i;
          if (bins[at] > best.peakDb) best = { peakHz: at * binHz, peakDb: bins[at] };
        }
        let stats = null;
        (await entry.audio.receiver.getStats()).forEach((s) => {
          if (s.type === 'inbound-rtp' && s.kind === 'audio') stats = s;
        });
        return { ...best, binHz, sampleRate: context.sampleRate, contextState: context.state,
                 ssrc: stats?.ssrc ?? null, packetsReceived: stats?.packetsReceived ?? 0,
                 audioLevel: stats?.audioLevel ?? null };
      } finally {
        await context.close();
        element.srcObject = null;
      }
    },

    // The picture as the page shows it: the <video> element drawn into a canvas, waiting up to
    // `ms` for its first frame. Gives the mean colour of the middle ninth and of each corner
    // ninth, so a window over one part of the screen does not hide a change of the rest.
    async videoColour(name, ms) {
      const element = videoElement(pcs.get(name));
      const until = performance.now() + ms;
      while (!(element.videoWidth > 0) || element.readyState < 2) {
        if (performance.now() > until) throw new Error(`the <video> element showed no picture within ${ms} ms`);
        await sleep(50);
      }
      const w = element.videoWidth;
      const h = element.videoHeight;
      const canvas = document.createElement('canvas');
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext('2d', { willReadFrequently: true });
      g.drawImage(element, 0, 0, w, h);
      const mean = (col, row) => {
        const x0 = Math.floor((col * w) / 3);
        const y0 = Math.floor((row * h) / 3);
        const data = g.getImageData(x0, y0, Math.floor(w / 3), Math.floor(h / 3)).data;
        const sum = [0, 0, 0];
        for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += data[i + c];
        return sum.map((v) => Math.round(v / (data.length / 4)));
      };
      return { width: w, height: h, middle: mean(1, 1),
               corners: [mean(0, 0), mean(2, 0), mean(0, 2), mean(2, 2)] };
    },

    // Asks for a key frame through the session's key-frame probe and gives the epoch times of the
    // request and of the first key frame that arrived after it (null when none came within `ms`).
    async requestKeyFrame(name, ms) {
      const probe = pcs.get(name).keyFrameProbe;
      const answer = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the key-frame request was not made within 2 s')), 2000);
        const take = (data) => {
          if (data.requested === undefined) return;
          probe.listeners.delete(take);
          clearTimeout(timer);
          resolve(data);
        };
        probe.listeners.add(take);
        probe.worker.postMessage('request');
      });
      if (answer.error) throw new Error(`sendKeyFrameRequest: ${answer.error}`);
      const until = performance.now() + ms;
      for (;;) {
        const key = probe.keys.find((at) => at >= answer.requested);
        if (key !== undefined) return { requestedAt: answer.requested, keyAt: key };
        if (performance.now() > until) return { requestedAt: answer.requested, keyAt: null };
        await sleep(5);
      }
    },

    send(name, label, data) {
      pcs.get(name).channels.get(label).send(data);
      return true;
    },

    // A message of `label` not taken yet (text, or a description of binary data), waiting up to `ms`.
    async nextMessage(name, label, ms) {
      const data = await pcs.get(name).channels.get(label).nextMessage(ms);
      return typeof data === 'string' ? data : describe(data);
    },

    // The MIME type of the codec the received `kind` is decoded with ("video/H264"), or null.
    async inboundCodec(name, kind) {
      const stats = await pcs.get(name)[kind].receiver.getStats();
      let codecId = null;
      stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === kind) codecId = s.codecId; });
      return codecId ? stats.get(codecId)?.mimeType ?? null : null;
    },

    // Every message that arrived on `label` so far.
    channelLog(name, label) {
      return pcs.get(name).channels.get(label).log.map((d) => (typeof d === 'string' ? d : describe(d)));
    },

    // The nominated candidate pair as Chromium's statistics show it.
    async selectedPair(name) {
      const stats = await pcs.get(name).pc.getStats();
      let transport;
      stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) transport = s; });
      if (!transport) return null;
      const pair = stats.get(transport.selectedCandidatePairId);
      const local = stats.get(pair.localCandidateId);
      const remote = stats.get(pair.remoteCandidateId);
      return {
        local: { type: local.candidateType, protocol: local.protocol, relayProtocol: local.relayProtocol,
                 address: local.address, port: local.port },
        remote: { type: remote.candidateType, protocol: remote.protocol, address: remote.address, port: remote.port },
        dtlsState: transport.dtlsState,
      };
    },

    // The browser's own screen share as a yardstick: getDisplayMedia of the whole screen, sent as
    // H.264 from one peer connection of this page to another, the received picture under `name`.
    async shareScreen(name, width, height, fps) {
      const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width, height, frameRate: fps } });
      const sender = new RTCPeerConnection();
      const receiver = new RTCPeerConnection();
      sender.addEventListener('icecandidate', (e) => { if (e.candidate) receiver.addIceCandidate(e.candidate); });
      receiver.addEventListener('icecandidate', (e) => { if (e.candidate) sender.addIceCandidate(e.candidate); });
      const out = sender.addTransceiver(stream.getVideoTracks()[0], { direction: 'sendonly' });
      const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => /h264/i.test(c.mimeType));
      out.setCodecPreferences(h264);
      const entry = { pc: receiver, role: 'share', channels: new Map(), sender, stream, states: [] };
      const arrived = new Promise((resolve) => receiver.addEventListener('track', (e) => resolve(e.transceiver)));
      await sender.setLocalDescription(await sender.createOffer());
      await receiver.setRemoteDescription(sender.localDescription);
      await receiver.setLocalDescription(await receiver.createAnswer());
      await sender.setRemoteDescription(receiver.localDescription);
      entry.video = await arrived;
      pcs.set(name, entry);
      return stream.getVideoTracks()[0].getSettings();
    },

    // The screen share as the agent's counterpart: the screen grabbed once with getDisplayMedia
    // (`grabScreen`), then each offer of the phone answered by a peer connection of this page that
    // sends it as H.264 in the offer's video section (`answerShare`), the data channels accepted.
    async grabScreen(width, height, fps) {
      if (!window.screenStream) {
        window.screenStream = await navigator.mediaDevices.getDisplayMedia({ video: { width, height, frameRate: fps } });
      }
      return window.screenStream.getVideoTracks()[0].getSettings();
    },

    async answerShare(name, offerSdp) {
      const pc = new RTCPeerConnection();
      const entry = { pc, role: 'share-sender', channels: new Map(), states: [] };
      pcs.set(name, entry);
      pc.addEventListener('icecandidate', (e) => {
        if (e.candidate && e.candidate.candidate) {
          emit(name, { type: 'candidate', candidate: e.candidate.candidate,
                       mid: e.candidate.sdpMid, index: e.candidate.sdpMLineIndex });
        }
      });
      await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
      const video = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
      await video.sender.replaceTrack(window.screenStream.getVideoTracks()[0]);
      video.direction = 'sendonly';
      video.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => /h264/i.test(c.mimeType)));
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.sdp;
    },

    // Every video sender of this page: its codec, encoder and the frames and bytes it sent so far.
    async senderStats() {
      const out = [];
      for (const [name, entry] of pcs) {
        for (const pc of [entry.pc, entry.sender].filter(Boolean)) {
          const stats = await pc.getStats();
          stats.forEach((s) => {
            if (s.type === 'outbound-rtp' && s.kind === 'video') {
              out.push({ name, state: pc.connectionState, codec: stats.get(s.codecId)?.mimeType ?? null,
                         encoder: s.encoderImplementation ?? null, framesEncoded: s.framesEncoded, bytesSent: s.bytesSent });
            }
          });
        }
      }
      return out;
    },

    // Notes when the <video> element of `name` presents its first frame; `firstPresented` gives
    // offer → that frame in ms. Armed before the offer goes out, so no frame comes before it.
    armFirstPresented(name) {
      const entry = pcs.get(name);
      const element = videoElement(entry);
      entry.firstPresented = new Promise((resolve) => {
        element.requestVideoFrameCallback((now, meta) => resolve(meta.presentationTime));
      });
      return true;
    },

    async firstPresented(name, ms) {
      const entry = pcs.get(name);
      const at = await Promise.race([entry.firstPresented, sleep(ms).then(() => null)]);
      if (at == null) throw new Error(`the <video> element of ${name} presented no frame within ${ms} ms`);
      return at - entry.offerAt;
    },

    // Like watchColours, but the picture as an app shows it: every frame the <video> element
    // presents (requestVideoFrameCallback), its middle 16x16 drawn into a canvas. Times are the
    // frames' presentation times as epoch ms.
    async watchPresented(names, ms) {
      const until = Date.now() + ms;
      const seen = {};
      const frames = {};
      await Promise.all(names.map((name) => new Promise((resolve) => {
        const element = videoElement(pcs.get(name));
        const canvas = document.createElement('canvas');
        canvas.width = 16;
        canvas.height = 16;
        const g = canvas.getContext('2d', { willReadFrequently: true });
        const list = (seen[name] = []);
        frames[name] = 0;
        const stop = setTimeout(resolve, ms + 200);
        const onFrame = (now, meta) => {
          if (Date.now() > until) { clearTimeout(stop); resolve(); return; }
          frames[name]++;
          const w = element.videoWidth;
          const h = element.videoHeight;
          g.drawImage(element, (w / 2 - 8) & ~1, (h / 2 - 8) & ~1, 16, 16, 0, 0, 16, 16);
          const data = g.getImageData(0, 0, 16, 16).data;
          const sum = [0, 0, 0];
          for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += data[i + c];
          const colour = sum.map((v) => Math.round(v / 256));
          const last = list.at(-1)?.[1];
          if (!last || colour.some((v, c) => Math.abs(v - last[c]) > 12)) {
            list.push([performance.timeOrigin + meta.presentationTime, colour]);
          }
          element.requestVideoFrameCallback(onFrame);
        };
        element.requestVideoFrameCallback(onFrame);
      })));
      return { seen, frames };
    },

    // Takes the <video> elements off the page, so that a headed page sharing its own screen leaves
    // that screen still.
    hideVideos() {
      for (const entry of pcs.values()) if (entry.videoElement) entry.videoElement.style.display = 'none';
      return true;
    },

    // Reads every decoded frame of each named picture for `ms` (WebCodecs frames of the received
    // track, so a busy page's painting does not delay the reading) and returns per name the frames
    // whose middle 16x16 differs in colour from the frame before: [epoch ms, [r, g, b]], and the
    // frames read.
    async watchColours(names, ms) {
      const until = Date.now() + ms;
      const seen = {};
      const frames = {};
      await Promise.all(names.map(async (name) => {
        const track = pcs.get(name).video.receiver.track;
        const reader = new MediaStreamTrackProcessor({ track: track.clone() }).readable.getReader();
        const list = (seen[name] = []);
        frames[name] = 0;
        const stop = setTimeout(() => reader.cancel(), ms);
        try {
          for (;;) {
            const { value: frame, done } = await reader.read();
            if (done) break;
            const at = Date.now();
            try {
              if (at > until) break;
              frames[name]++;
              const w = frame.codedWidth;
              const h = frame.codedHeight;
              const rect = { x: (w / 2 - 8) & ~1, y: (h / 2 - 8) & ~1, width: 16, height: 16 };
              const data = new Uint8Array(16 * 16 * 4);
              await frame.copyTo(data, { rect, format: 'RGBA' });
              const sum = [0, 0, 0];
              for (let i = 0; i < data.length; i += 4) for (let c = 0; c < 3; c++) sum[c] += data[i + c];
              const colour = sum.map((v) => Math.round(v / 256));
              const last = list.at(-1)?.[1];
              if (!last || colour.some((v, c) => Math.abs(v - last[c]) > 12)) list.push([at, colour]);
            } finally {
              frame.close();
            }
          }
        } finally {
          clearTimeout(stop);
          reader.cancel().catch(() => {});
        }
      }));
      return { seen, frames };
    },

    close(name) {
      const entry = pcs.get(name);
      if (!entry) return false;
      entry.pc.close();
      entry.sender?.close();
      entry.stream?.getTracks().forEach((t) => t.stop());
      pcs.delete(name);
      return true;
    },
  };
})();
