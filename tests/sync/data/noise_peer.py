"""An independent Noise peer for the replication interop test.

Usage: noise_peer.py initiator PORT PSK_HEX | responder PSK_HEX

The initiator connects, asks for the table list and says Done; the
responder listens (printing its port), answers the first message with an
Error message. Each prints the plaintexts it received, in hex, one a line.
"""
import socket
import struct
import sys

from noise.connection import NoiseConnection

NAME = b"Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s"


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data += chunk
    return data


def send_handshake(sock, msg):
    sock.sendall(struct.pack("<H", len(msg)) + msg)


def recv_handshake(sock):
    (n,) = struct.unpack("<H", read_exact(sock, 2))
    return read_exact(sock, n)


def send_message(sock, noise, frame):
    out = struct.pack("<I", len(frame))
    for at in range(0, len(frame), 65519):
        ct = noise.encrypt(frame[at:at + 65519])
        out += struct.pack("<H", len(ct)) + ct
    sock.sendall(out)


def recv_message(sock, noise):
    (total,) = struct.unpack("<I", read_exact(sock, 4))
    data = b""
    while len(data) < total:
        (c,) = struct.unpack("<H", read_exact(sock, 2))
        data += noise.decrypt(read_exact(sock, c))
    return data


def frame(kind, payload=b""):
    return bytes([kind]) + struct.pack("<I", len(payload)) + payload


def main():
    role = sys.argv[1]
    noise = NoiseConnection.from_name(NAME)
    if role == "initiator":
        psk = bytes.fromhex(sys.argv[3])
        sock = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
        noise.set_psks(psk=psk)
        noise.set_as_initiator()
        noise.start_handshake()
        send_handshake(sock, noise.write_message())
        try:
            noise.read_message(recv_handshake(sock))
        except Exception as e:  # the responder hung up on a wrong key
            print("handshake failed:", type(e).__name__, flush=True)
            return
        send_message(sock, noise, frame(18, b"\x00"))  # TableListRequest
        print(recv_message(sock, noise).hex(), flush=True)
        send_message(sock, noise, frame(8))  # Done
        print(recv_message(sock, noise).hex(), flush=True)
    else:
        psk = bytes.fromhex(sys.argv[2])
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        print(server.getsockname()[1], flush=True)
        sock, _ = server.accept()
        noise.set_psks(psk=psk)
        noise.set_as_responder()
        noise.start_handshake()
        try:
            noise.read_message(recv_handshake(sock))
        except Exception as e:
            print("handshake failed:", type(e).__name__, flush=True)
            sock.close()
            return
        send_handshake(sock, noise.write_message())
        print(recv_message(sock, noise).hex(), flush=True)
        text = b"python says hello"
        send_message(sock, noise, frame(9, struct.pack("<I", len(text)) + text))
        sock.close()


if __name__ == "__main__":
    main()
