#!/usr/bin/env python3
"""A real SMTP server for the mail sender tests.

Listens on a free loopback port, prints "PORT <n>" once ready, and stores every accepted
message as <outdir>/<n>.eml (the raw bytes of the DATA part) with <n>.env beside it
(HELO name, envelope sender and recipients, one per line). Ends when stdin closes.
"""
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


class Sink:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = f"{self.outdir}/{self.count}"
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".env", "w", encoding="latin-1") as f:
            f.write(f"{session.host_name}\n{envelope.mail_from}\n")
            f.write("\n".join(envelope.rcpt_tos) + "\n")
        # The message file appears complete or not at all.
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"


async def main(outdir):
    loop = asyncio.get_running_loop()
    handler = Sink(outdir)
    server = await loop.create_server(
        lambda: SMTP(handler, decode_data=False, hostname="sink.test"), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    # Runs until the test closes our stdin (or dies).
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
