/*
 * The message area's view proc: what each line shows beside its text.  The
 * list box calls it for every line it is about to draw, on the main thread
 * while it paints, so it reads the view's state without a lock and sends
 * nothing.
 */
#include "app/app.h"
#include "app/view.h"

VOID ViewRowProc(PLISTROW row) {
    if (FilterHides(row->serial, row->text, row->length)) {
        row->hidden = TRUE;
        return;
    }
    row->hilites = SearchMatches(row->text, row->length, row->hiliteStart, row->hiliteLength, LISTROW_MAXHILITE);
}
