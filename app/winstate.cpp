/*
 * The main frame's place kept between runs: its position, size and whether
 * it was maximized or minimized, saved at the orderly exit in the user's
 * state directory ($XDG_STATE_HOME/qelm/window, by default
 * ~/.local/state/qelm/window) and put back at the next start, clipped to
 * the terminal as it is then.  With nothing saved the frame takes start-up's
 * own place (20, 10, 500 x 125); a file that cannot be used is ignored with
 * one line in the message area.  startup.cpp calls in; the frame itself
 * belongs to the window system.
 *
 * The file is text, one "key value" line each:
 *     qelm-window 1
 *     x 20
 *     y 10
 *     cx 500
 *     cy 125
 *     state normal
 * in the window system's pixels (y from the bottom of the screen); x to cy
 * are the normal place, also when the frame was maximized or minimized.
 */
#include "app/app.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "output/output.h"
#include "platform/kernel/state_dir.h"
#include "platform/winsys.h"

#define WINSTATE_FILE "window"
#define WINSTATE_MAX_BYTES 1024 /* a good file is far shorter */

static const struct {
    USHORT show;
    const CHAR *word;
} winStateWords[] = {
    {APP_SHOW_NORMAL, "normal"},
    {APP_SHOW_MAXIMIZED, "maximized"},
    {APP_SHOW_MINIMIZED, "minimized"},
};

/* ---- The file's name ---------------------------------------------------- */

BOOL AppWindowStatePath(CHAR *path, size_t size) {
    std::string dir;
    int n;

    if (!qelm::kernel::StateDir(dir))
        return FALSE;
    n = snprintf(path, size, "%s/" WINSTATE_FILE, dir.c_str());
    return n > 0 && (size_t)n < size;
}

/* ---- Text <-> record ---------------------------------------------------- */

/* A whole decimal number in the range of SHORT. */
static BOOL WinStateNumber(const CHAR *s, SHORT *out) {
    CHAR *end;
    long v;

    if (*s == '\0')
        return FALSE;
    errno = 0;
    v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < -32768 || v > 32767)
        return FALSE;
    *out = (SHORT)v;
    return TRUE;
}

BOOL AppParseWindowState(const CHAR *text, struct AppWindowState *ws, CHAR *why, size_t whySize) {
    static const CHAR *const keys[] = {"x", "y", "cx", "cy", "state"};
    CHAR line[80];
    unsigned seen = 0;
    int lineNo = 0;

    memset(ws, 0, sizeof *ws);
    while (*text != '\0') {
        const CHAR *nl = strchr(text, '\n');
        size_t len = nl != NULL ? (size_t)(nl - text) : strlen(text);
        CHAR *value;
        unsigned k;

        lineNo++;
        if (nl == NULL || len >= sizeof line) {
            snprintf(why, whySize, "line %d is cut or too long", lineNo);
            return FALSE;
        }
        memcpy(line, text, len);
        line[len] = '\0';
        text = nl + 1;
        if (lineNo == 1) {
            if (strcmp(line, "qelm-window 1") != 0) {
                snprintf(why, whySize, "it does not begin with \"qelm-window 1\"");
                return FALSE;
            }
            continue;
        }
        value = strchr(line, ' ');
        if (value != NULL)
            *value++ = '\0';
        for (k = 0; k < sizeof keys / sizeof keys[0]; k++)
            if (strcmp(line, keys[k]) == 0)
                break;
        if (value == NULL || k == sizeof keys / sizeof keys[0] || (seen & (1u << k))) {
            snprintf(why, whySize, "line %d is not a setting it expects", lineNo);
            return FALSE;
        }
        seen |= 1u << k;
        BOOL good = FALSE;
        switch (k) {
        case 0: good = WinStateNumber(value, &ws->x); break;
        case 1: good = WinStateNumber(value, &ws->y); break;
        case 2: good = WinStateNumber(value, &ws->cx) && ws->cx > 0; break;
        case 3: good = WinStateNumber(value, &ws->cy) && ws->cy > 0; break;
        default:
            for (const auto &w : winStateWords)
                if (strcmp(value, w.word) == 0) {
                    ws->show = w.show;
                    good = TRUE;
                }
            break;
        }
        if (!good) {
            snprintf(why, whySize, "line %d has a bad value", lineNo);
            return FALSE;
        }
    }
    if (seen != (1u << (sizeof keys / sizeof keys[0])) - 1) {
        snprintf(why, whySize, "a setting is missing");
        return FALSE;
    }
    return TRUE;
}

int AppFormatWindowState(const struct AppWindowState *ws, CHAR *text, size_t size) {
    const CHAR *word = "normal";

    for (const auto &w : winStateWords)
        if (w.show == ws->show)
            word = w.word;
    return snprintf(text, size, "qelm-window 1\nx %d\ny %d\ncx %d\ncy %d\nstate %s\n", ws->x, ws->y, ws->cx,
                    ws->cy, word);
}

/* ---- Reading at start ---------------------------------------------------- */

/* The directory of path, when it is there, is private (not a link, this
 * user's, writable by nobody else): FALSE with why set when it is not.  A
 * missing one is TRUE: there is nothing in it to read. */
static BOOL WinStateDirPrivate(const CHAR *path, CHAR *why, size_t whySize) {
    std::string dir(path, strrchr(path, '/') - path), reason;
    struct stat st;

    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return TRUE;
    if (qelm::kernel::CheckPrivateDir(dir, reason))
        return TRUE;
    snprintf(why, whySize, "the directory %s", reason.c_str());
    return FALSE;
}

/* The saved state, when there is a file: TRUE with ws filled, or FALSE with
 * why set.  No file is FALSE with why empty.  The open does not block: a
 * FIFO in the file's place is refused, not waited on; nor does it follow a
 * symbolic link (the state directory is private, its files too). */
static BOOL WinStateRead(const CHAR *path, struct AppWindowState *ws, CHAR *why, size_t whySize) {
    CHAR text[WINSTATE_MAX_BYTES + 1];
    struct stat st;
    ssize_t n;
    size_t got = 0;
    int fd;

    why[0] = '\0';
    if (!WinStateDirPrivate(path, why, whySize))
        return FALSE;
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            snprintf(why, whySize, "it is a symbolic link");
        else if (errno != ENOENT)
            snprintf(why, whySize, "%s", strerror(errno));
        return FALSE;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(why, whySize, "it is not a regular file");
        close(fd);
        return FALSE;
    }
    while (got < sizeof text - 1 && (n = read(fd, text + got, sizeof text - 1 - got)) > 0)
        got += (size_t)n;
    close(fd);
    text[got] = '\0';
    if (got == sizeof text - 1 || strlen(text) != got) {
        snprintf(why, whySize, "it is not a window state file");
        return FALSE;
    }
    return AppParseWindowState(text, ws, why, whySize);
}

/* The saved place on the screen as it is now: no larger than the screen,
 * and wholly on it. */
static VOID WinStateClip(struct AppWindowState *ws) {
    LONG W = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
    LONG H = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    LONG cx = ws->cx < W ? ws->cx : W;
    LONG cy = ws->cy < H ? ws->cy : H;
    LONG x = ws->x, y = ws->y;

    if (x > W - cx)
        x = W - cx;
    if (x < 0)
        x = 0;
    if (y > H - cy)
        y = H - cy;
    if (y < 0)
        y = 0;
    ws->x = (SHORT)x, ws->y = (SHORT)y, ws->cx = (SHORT)cx, ws->cy = (SHORT)cy;
}

VOID AppPlaceMainFrame(struct AppPlacement *p) {
    CHAR path[PATH_MAX];
    CHAR why[96];

    memset(p, 0, sizeof *p);
    p->ws.x = 20, p->ws.y = 10, p->ws.cx = 500, p->ws.cy = 125;
    p->ws.show = APP_SHOW_NORMAL;
    if (AppWindowStatePath(path, sizeof path)) {
        struct AppWindowState saved;
        if (WinStateRead(path, &saved, why, sizeof why)) {
            WinStateClip(&saved);
            p->ws = saved;
        } else if (why[0] != '\0') {
            snprintf(p->line, sizeof p->line, "The saved window state %.120s is ignored: %s", path, why);
        }
    }
    WinSetWindowPos(appState.hwndFrame, HWND_TOP, p->ws.x, p->ws.y, p->ws.cx, p->ws.cy,
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
}

VOID AppShowMainFrameState(const struct AppPlacement *p, BOOL maximized) {
    USHORT show = maximized ? APP_SHOW_MAXIMIZED : p->ws.show;

    if (show == APP_SHOW_MAXIMIZED)
        WinSetWindowPos(appState.hwndFrame, HWND_TOP, 0, 0, 0, 0, SWP_MAXIMIZE);
    else if (show == APP_SHOW_MINIMIZED)
        WinSetWindowPos(appState.hwndFrame, HWND_TOP, 0, 0, 0, 0, SWP_MINIMIZE);
    if (p->line[0] != '\0')
        AppendLine(appState.hwndList, p->line);
}

/* ---- Saving at exit ------------------------------------------------------ */

/* The frame's state now, with its normal place from the restore words: the
 * place it goes back to, which is not where a terminal resize has pushed
 * it, nor the maximized or minimized place. */
static VOID WinStateQuery(struct AppWindowState *ws) {
    SWP swp;

    WinQueryWindowPos(appState.hwndFrame, &swp);
    ws->show = (swp.fs & SWP_MAXIMIZE) ? APP_SHOW_MAXIMIZED : (swp.fs & SWP_MINIMIZE) ? APP_SHOW_MINIMIZED
                                                                                      : APP_SHOW_NORMAL;
    ws->x = (SHORT)WinQueryWindowUShort(appState.hwndFrame, QWS_XRESTORE);
    ws->y = (SHORT)WinQueryWindowUShort(appState.hwndFrame, QWS_YRESTORE);
    ws->cx = (SHORT)WinQueryWindowUShort(appState.hwndFrame, QWS_CXRESTORE);
    ws->cy = (SHORT)WinQueryWindowUShort(appState.hwndFrame, QWS_CYRESTORE);
}

/* Written beside the old file and renamed over it: a reader (the next
 * start) sees the old state or the new one, never half of one. */
BOOL AppSaveWindowState(CHAR *why, size_t whySize) {
    struct AppWindowState ws;
    CHAR path[PATH_MAX], tmp[PATH_MAX + 32], text[200];
    int len, fd;
    CHAR *slash;

    why[0] = '\0';
    if (!AppWindowStatePath(path, sizeof path))
        return TRUE; /* no home to keep it in: nothing is saved */
    WinStateQuery(&ws);
    len = AppFormatWindowState(&ws, text, sizeof text);
    slash = strrchr(path, '/');
    *slash = '\0';
    BOOL dirs = qelm::kernel::MakeDirs(path);
    *slash = '/';
    CHAR refused[96];
    if (dirs && !WinStateDirPrivate(path, refused, sizeof refused)) {
        snprintf(why, whySize, "qelm: the window state cannot be saved in %s: %s", path, refused);
        return FALSE;
    }
    snprintf(tmp, sizeof tmp, "%s.%d.tmp", path, (int)getpid());
    fd = dirs ? open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    if (fd < 0) {
        snprintf(why, whySize, "qelm: the window state cannot be saved in %s: %s", path, strerror(errno));
        return FALSE;
    }
    BOOL ok = write(fd, text, (size_t)len) == (ssize_t)len;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, path) != 0) {
        snprintf(why, whySize, "qelm: the window state cannot be saved in %s: %s", path, strerror(errno));
        unlink(tmp);
        return FALSE;
    }
    return TRUE;
}
