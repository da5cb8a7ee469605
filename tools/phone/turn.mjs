// coturn as a TURN server on loopback for the relay scenarios: relay addresses on 127.0.0.1,
// long-term credentials, and clients served over one transport only, so a client that reaches
// it at all has used that transport. Started per run, stopped by its pid.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const TURN_USER = 'phone';
export const TURN_PASS = 'phone-secret';

function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// A STUN Binding request (RFC 5389 §6) answered means the UDP listener is up.
function answersUdp(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    const request = Buffer.concat([Buffer.from([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42]), randomBytes(12)]);
    const timer = setTimeout(() => { socket.close(); resolve(false); }, 200);
    socket.on('message', () => { clearTimeout(timer); socket.close(); resolve(true); });
    socket.on('error', () => { clearTimeout(timer); socket.close(); resolve(false); });
    socket.send(request, port, '127.0.0.1');
  });
}

// transport: 'udp' or 'tcp', the only one its clients may use.
export async function startTurn(dir, transport, { exe = '/usr/bin/turnserver', timeoutMs = 10000 } = {}) {
  if (!existsSync(exe)) {
    throw new Error(`coturn is not installed (${exe} missing; scripts/setup installs the "coturn" package)`);
  }
  const port = await freeTcpPort();
  // A relay range of its own so parallel runs do not share ports, below the ephemeral ports
  // (32768 up) so that no socket bound on port 0 meanwhile takes one away.
  const minPort = 20000 + Math.floor(Math.random() * 120) * 100;
  const args = [
    '-n', '--lt-cred-mech', '--user', `${TURN_USER}:${TURN_PASS}`, '--realm', 'phone.test',
    '--listening-ip', '127.0.0.1', '--relay-ip', '127.0.0.1', '--listening-port', String(port),
    '--min-port', String(minPort), '--max-port', String(minPort + 99),
    '--no-tls', '--no-dtls', '--no-cli', '--allow-loopback-peers', '--fingerprint',
    transport === 'udp' ? '--no-tcp' : '--no-udp',
    '--pidfile', path.join(dir, `turnserver-${transport}.pid`), '--log-file', 'stdout', '--simple-log', '--verbose',
  ];
  const child = spawn(exe, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  const keep = (chunk) => { log.push(...chunk.toString().split('\n').filter(Boolean)); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exit = null;
  child.on('exit', (code, signal) => { exit = { code, signal }; });

  const deadline = Date.now() + timeoutMs;
  const up = () => (transport === 'udp' ? answersUdp(port) : accepts(port));
  while (!(await up())) {
    if (exit) throw new Error(`coturn exited at start (${JSON.stringify(exit)}):\n${log.slice(-20).join('\n')}`);
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`coturn did not listen on ${transport} 127.0.0.1:${port} within ${timeoutMs} ms`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    log,
    url: `turn:127.0.0.1:${port}?transport=${transport}`,
    async stop() {
      if (exit) return;
      const gone = new Promise((r) => child.on('exit', r));
      process.kill(child.pid, 'SIGTERM');
      const timer = setTimeout(() => { if (!exit) process.kill(child.pid, 'SIGKILL'); }, 3000);
      await gone;
      clearTimeout(timer);
    },
  };
}
