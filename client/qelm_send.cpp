/*
 * qelm-send: sends each argument, or each line of standard input when there
 * is none, as one record to the logger on this machine and, with -s SERVER,
 * also to the logger on that server.  It goes through the same client as
 * users' programs, opened quietly so that the log shows only the records
 * asked for.  Whether a logger took a record is told by the client's drops:
 * a pipe that is still open after a record took it.
 *
 * Exit status: 0 when every record reached every logger asked for; 1 when
 * some record reached no logger (none running, or all went away); 2 for a
 * usage error; 3 when every record reached a logger but one asked for missed
 * some, or when the TLS connection to SERVER failed (its handshake or the
 * check of a certificate or name: the reason goes to stderr).  A text longer than a record holds is sent cut, and said so on
 * stderr; the status does not change for it.
 */
#include "client/qelmclient.h"
#include "platform/doscalls.h"

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Counts of one run. */
struct SendTally {
    const char *server;  /* -s SERVER, or NULL */
    int wanted;          /* QELM_CLIENT_* bits of the loggers asked for */
    long records;        /* records handed over */
    long untaken;        /* records that reached no logger */
    long missedLocal;    /* records the local logger did not take */
    long missedRemote;   /* records the server's logger did not take */
    size_t header;       /* record bytes in front of the text: user name, zero, ids */
    long cut;            /* records whose text did not fit and was cut */
};

#define SEND_USAGE "usage: qelm-send [-s SERVER] [TEXT...]"

static void SendHelp(void) {
    fputs(SEND_USAGE "\n"
          "Sends each TEXT, or each line of standard input, as one record to the\n"
          "logger on this machine and, with -s, also to the logger on SERVER\n"
          "(HOST or HOST:PORT; tls:HOST[:PORT] speaks TLS).\n"
          "\n"
          "  -s SERVER      also send to the logger on SERVER\n"
          "  -h, --help     show this text and exit\n"
          "      --version  show the version and exit\n"
          "\n"
          "Exit status: 0 every record reached every logger asked for; 1 some record\n"
          "reached no logger; 2 usage error; 3 a logger asked for missed some.\n",
          stdout);
}

/* One line on stderr for a command line that cannot be used; status 2.
 * A long option is the argument getopt has just passed; a short one, which
 * may sit inside a cluster, is only in optopt. */
static int SendRefuse(const char *what, char **argv) {
    const char *passed = argv[optind - 1];
    if (strncmp(passed, "--", 2) == 0)
        fprintf(stderr, "qelm-send: %s %s (" SEND_USAGE ")\n", what, passed);
    else
        fprintf(stderr, "qelm-send: %s -%c (" SEND_USAGE ")\n", what, optopt);
    return 2;
}

static void SendOne(struct SendTally *t, const char *text) {
    t->records++;
    /* With every pipe gone the client would reopen itself on the next
     * record, describing itself to whoever answers; stop instead. */
    if (ClientStreams() == 0) {
        t->untaken++;
        return;
    }
    /* The client cuts what does not fit its record; the length it sent
     * tells whether it had to. */
    short sent = ClientPrintf("%s", text);
    if ((size_t)sent < t->header + strlen(text) + 1)
        t->cut++;
    int took = ClientStreams();
    if (took == 0)
        t->untaken++;
    if ((t->wanted & QELM_CLIENT_LOCAL) && !(took & QELM_CLIENT_LOCAL))
        t->missedLocal++;
    if ((t->wanted & QELM_CLIENT_REMOTE) && !(took & QELM_CLIENT_REMOTE))
        t->missedRemote++;
}

static void SendLines(struct SendTally *t, FILE *in) {
    char *line = NULL;
    size_t size = 0;
    ssize_t n;
    while ((n = getline(&line, &size, in)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = 0;
        if (n > 0 && line[n - 1] == '\r')
            line[--n] = 0;
        SendOne(t, line);
    }
    free(line);
}

static int SendReport(const struct SendTally *t) {
    if (t->cut > 0)
        fprintf(stderr, "qelm-send: %ld of %ld records were longer than a record holds (512 bytes) "
                        "and were sent cut\n", t->cut, t->records);
    if (t->untaken > 0 && t->untaken == t->records) {
        fputs("qelm-send: no logger took the records\n", stderr);
        return 1;
    }
    if (t->untaken > 0) {
        fprintf(stderr, "qelm-send: the logger went away: %ld of %ld records reached no logger\n",
                t->untaken, t->records);
        return 1;
    }
    int status = 0;
    if (t->missedLocal > 0) {
        fprintf(stderr, "qelm-send: the logger on this machine did not take %ld of %ld records\n",
                t->missedLocal, t->records);
        status = 3;
    }
    if (t->missedRemote > 0) {
        fprintf(stderr, "qelm-send: the logger on %s did not take %ld of %ld records\n",
                t->server, t->missedRemote, t->records);
        status = 3;
    }
    return status;
}

int main(int argc, char **argv) {
    struct SendTally tally = {NULL, QELM_CLIENT_LOCAL, 0, 0, 0, 0, 0, 0};
    const char *user = getenv("TALVUSER");
    tally.header = strlen(user != NULL ? user : "USER") + 1 + 4;
    static const struct option longOptions[] = {
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    opterr = 0; /* the refusals below say it in one line */
    int opt;
    while ((opt = getopt_long(argc, argv, "+:hs:", longOptions, NULL)) != -1) {
        switch (opt) {
        case 's':
            tally.server = optarg;
            tally.wanted |= QELM_CLIENT_REMOTE;
            break;
        case 'h':
            SendHelp();
            return 0;
        case 'V':
            puts("qelm-send (Qelm Logger) " QELM_VERSION);
            return 0;
        case ':':
            return SendRefuse("option needs a value:", argv);
        default:
            return SendRefuse("unknown option", argv);
        }
    }
    if (tally.server != NULL && tally.server[0] == 0) {
        fputs("qelm-send: the server name is empty\n", stderr);
        return 2;
    }

    /* A logger that goes away must end in a report, not in SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);

    ClientOpenQuiet(tally.server);
    /* A TLS connection that failed says why; the records still go to the
     * logger on this machine, if one runs. */
    char why[256];
    if (tally.server != NULL && !(ClientStreams() & QELM_CLIENT_REMOTE) && StreamOpenError(why, sizeof why)) {
        fprintf(stderr, "qelm-send: cannot reach the logger on %s: %s\n", tally.server, why);
        if (ClientStreams() == 0) {
            ClientClose();
            return 3;
        }
    }
    if (ClientStreams() == 0) {
        if (tally.server != NULL)
            fprintf(stderr, "qelm-send: no logger took the records: "
                            "none runs on this machine or on %s\n", tally.server);
        else
            fputs("qelm-send: no logger took the records: none runs on this machine\n", stderr);
        ClientClose();
        return 1;
    }

    if (optind < argc) {
        for (int i = optind; i < argc; i++)
            SendOne(&tally, argv[i]);
    } else {
        SendLines(&tally, stdin);
    }
    ClientClose();
    return SendReport(&tally);
}
