"""The Python twin of client_twin_helper.cpp: the same records through the
Python client.  argv[1] is the remote logger ("HOST:PORT")."""
import logging
import sys

import qelm

server = sys.argv[1]
log = qelm.Logger(server)
log.printf("hello %d\n", 42)
log.puts("100% done")
log.puts("two\nlines")
log.puts("x" * 600)
log.close()
handler = qelm.Handler(server)
handler.setFormatter(logging.Formatter("%(levelname)s:%(name)s:%(message)s"))
logging.getLogger().addHandler(handler)
logging.warning("from logging %d", 7)
handler.close()
sys.exit(log.streams())
