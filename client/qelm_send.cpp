/*
 * qelm-send: sends each argument, or each line of standard input when there
 * is none, as one record to the logger on this machine and, with -s SERVER,
 * also to the logger on that server (with -r to that one alone).  It goes
 * through the same client as users' programs, opened quietly so that the
 * log shows only the records asked for.  Whether a logger took a record is
 * told by the client's drops: a pipe that is still open after a record took
 * it.  A logger that cannot be reached is named on stderr with the cause
 * the client gives.
 *
 * Exit status: 0 when every record reached at least one logger; 1 when some
 * record reached none (none could be reached, or all went away); 2 for a
 * usage error.  A logger that missed records another took is named on
 * stderr, and so is a text longer than a record holds, which is sent cut;
 * neither changes the status.
 */
#include "client/client.h"
#include "client/qelmclient.h"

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

#define SEND_USAGE "usage: qelm-send [-r] [-s SERVER] [--] [TEXT...]"

static void SendHelp(void) {
    fputs(SEND_USAGE "\n"
          "Sends each TEXT, or each line of standard input, as one record to the\n"
          "logger on this machine and, with -s, also to the logger on SERVER\n"
          "(HOST or HOST:PORT; tls:HOST[:PORT] speaks TLS, and so does any SERVER\n"
          "with QELM_TLS=1; QELM_TLS_CA, QELM_TLS_CLIENT_CERT, QELM_TLS_CLIENT_KEY).\n"
          "\n"
          "  -s SERVER          also send to the logger on SERVER\n"
          "  -r, --remote-only  send to the logger on SERVER alone\n"
          "  -h, --help         show this text and exit\n"
          "      --version      show the version and exit\n"
          "  --                 the rest is TEXT, even when it starts with -\n"
          "\n"
          "Exit status: 0 every record reached a logger; 1 some record reached none;\n"
          "2 usage error.\n",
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
    if (t->missedLocal > 0 && t->missedLocal < t->records)
        fprintf(stderr, "qelm-send: the logger on this machine did not take %ld of %ld records\n",
                t->missedLocal, t->records);
    if (t->missedRemote > 0 && t->missedRemote < t->records)
        fprintf(stderr, "qelm-send: the logger on %s did not take %ld of %ld records\n",
                t->server, t->missedRemote, t->records);
    if (t->untaken > 0 && t->untaken == t->records) {
        fputs("qelm-send: no logger took the records\n", stderr);
        return 1;
    }
    if (t->untaken > 0) {
        fprintf(stderr, "qelm-send: the logger went away: %ld of %ld records reached no logger\n",
                t->untaken, t->records);
        return 1;
    }
    return 0;
}

/* Says which logger asked for cannot be reached, and why; false when none
 * can, and the records have nowhere to go. */
static bool SendOpened(struct SendTally *t, bool remoteOnly) {
    char why[512];
    int opened = ClientStreams();
    if (t->server != NULL && !(opened & QELM_CLIENT_REMOTE)) {
        ClientWhy(QELM_CLIENT_REMOTE, why, sizeof why);
        fprintf(stderr, "qelm-send: cannot reach the logger on %s: %s\n", t->server, why);
    }
    int local = remoteOnly ? 0 : ClientWhy(QELM_CLIENT_LOCAL, why, sizeof why);
    if (opened == 0) {
        if (local != 0)
            fprintf(stderr, "qelm-send: no logger took the records: %s\n", why);
        else
            fputs("qelm-send: no logger took the records\n", stderr);
        return false;
    }
    /* The server took them: a machine without a logger of its own needs
     * no word, one whose logger is there but cannot take them does. */
    if (local != 0 && local != QELM_WHY_NO_LOGGER)
        fprintf(stderr, "qelm-send: not sent on this machine: %s\n", why);
    t->wanted = opened;
    return true;
}

int main(int argc, char **argv) {
    struct SendTally tally = {NULL, 0, 0, 0, 0, 0, 0, 0};
    bool remoteOnly = false;
    const char *user = getenv("TALVUSER");
    tally.header = strlen(user != NULL ? user : "USER") + 1 + 4;
    static const struct option longOptions[] = {
        {"help", no_argument, NULL, 'h'},
        {"remote-only", no_argument, NULL, 'r'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    opterr = 0; /* the refusals below say it in one line */
    int opt;
    while ((opt = getopt_long(argc, argv, "+:hrs:", longOptions, NULL)) != -1) {
        switch (opt) {
        case 's':
            tally.server = optarg;
            break;
        case 'r':
            remoteOnly = true;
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
    if (remoteOnly && tally.server == NULL) {
        fputs("qelm-send: -r needs -s SERVER (" SEND_USAGE ")\n", stderr);
        return 2;
    }

    /* A logger that goes away must end in a report, not in SIGPIPE. */
    signal(SIGPIPE, SIG_IGN);

    if (remoteOnly)
        ClientOpenRemoteOnly(tally.server);
    else
        ClientOpenQuiet(tally.server);
    if (!SendOpened(&tally, remoteOnly)) {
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
