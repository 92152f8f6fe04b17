/*
 * Basic types of the platform interface.
 *
 * The system code is written against the interfaces of an old 16-bit desktop
 * system: fixed-width words, handles that are small integers, message
 * parameters that carry either a number or a pointer.  This header gives those
 * types their Linux meaning.  Widths follow the old system; the only change is
 * that message parameters and results are pointer-sized, because on a 64-bit
 * machine they must be able to carry an address (LM_INSERTITEM passes the
 * line's text in mp2).
 */
#ifndef QELM_PLATFORM_OS2TYPES_H
#define QELM_PLATFORM_OS2TYPES_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void VOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef unsigned char BYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef USHORT BOOL; /* a 16-bit flag: nonzero is true */

typedef CHAR *PSZ;
typedef const CHAR *PCSZ;
typedef CHAR *PCH;
typedef BYTE *PBYTE;
typedef USHORT *PUSHORT;
typedef SHORT *PSHORT;
typedef ULONG *PULONG;
typedef LONG *PLONG;
typedef BOOL *PBOOL;
typedef VOID *PVOID;

#define TRUE 1
#define FALSE 0
#define NULLHANDLE 0

/* Kernel handles: files and pipe instances share one 16-bit name space. */
typedef USHORT HFILE;
typedef HFILE *PHFILE;
typedef USHORT HPIPE;
typedef HPIPE *PHPIPE;
typedef USHORT SEL;
typedef SEL *PSEL;
typedef USHORT PID;
typedef USHORT TID;
typedef TID *PTID;
typedef USHORT HMODULE;

/* A semaphore handle is either a system semaphore made by DosCreateSem or the
 * address of a RAM semaphore: a ULONG in the caller's data, 0 when clear. */
typedef VOID *HSEM;
typedef HSEM *PHSEM;
typedef HSEM HSYSSEM;
typedef HSYSSEM *PHSYSSEM;

/* Window system handles: 32-bit values, 0 is none. */
typedef ULONG LHANDLE;
typedef LHANDLE HAB;
typedef LHANDLE HMQ;
typedef LHANDLE HWND;
typedef HWND *PHWND;
typedef LHANDLE HPS;
typedef LHANDLE HSWITCH;

/* Message parameters and results: pointer-sized, see the note above. */
typedef VOID *MPARAM;
typedef VOID *MRESULT;
typedef MRESULT (*PFNWP)(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

#define MPVOID ((MPARAM)0)
#define MPFROMP(p) ((MPARAM)(p))
#define MPFROMHWND(h) ((MPARAM)(uintptr_t)(ULONG)(h))
#define MPFROMSHORT(s) ((MPARAM)(uintptr_t)(USHORT)(s))
#define MPFROMLONG(l) ((MPARAM)(uintptr_t)(ULONG)(l))
#define MPFROM2SHORT(s1, s2) \
    ((MPARAM)(uintptr_t)(((ULONG)(USHORT)(s1)) | (((ULONG)(USHORT)(s2)) << 16)))
/* A signed 32-bit value sign-extended, as LIT_END (-1) and index - 1 need. */
#define MPFROMSLONG(l) ((MPARAM)(intptr_t)(LONG)(l))

#define PVOIDFROMMP(mp) ((VOID *)(mp))
#define HWNDFROMMP(mp) ((HWND)(ULONG)(uintptr_t)(mp))
#define LONGFROMMP(mp) ((ULONG)(uintptr_t)(mp))
#define SLONGFROMMP(mp) ((LONG)(intptr_t)(mp))
#define SHORT1FROMMP(mp) ((USHORT)(uintptr_t)(mp))
#define SHORT2FROMMP(mp) ((USHORT)((uintptr_t)(mp) >> 16))

#define MRFROMP(p) ((MRESULT)(p))
#define MRFROMSHORT(s) ((MRESULT)(uintptr_t)(USHORT)(s))
#define MRFROMLONG(l) ((MRESULT)(uintptr_t)(ULONG)(l))
#define MRFROMSLONG(l) ((MRESULT)(intptr_t)(LONG)(l))
#define LONGFROMMR(mr) ((ULONG)(uintptr_t)(mr))
#define SLONGFROMMR(mr) ((LONG)(intptr_t)(mr))
#define SHORT1FROMMR(mr) ((USHORT)(uintptr_t)(mr))
#define SHORT2FROMMR(mr) ((USHORT)((uintptr_t)(mr) >> 16))

typedef struct _RECTL {
    LONG xLeft;
    LONG yBottom;
    LONG xRight;
    LONG yTop;
} RECTL;
typedef RECTL *PRECTL;

typedef struct _POINTL {
    LONG x;
    LONG y;
} POINTL;
typedef POINTL *PPOINTL;

#ifdef __cplusplus
}
#endif

#endif
