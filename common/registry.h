/* The installation registry: paths of the files of the dov tree by type.
 * Including this header gives the whole registry (directory kinds, types,
 * redirections, the C standard library) from qzinstdir.h. */
#ifndef QZ_REGISTRY_H
#define QZ_REGISTRY_H

#include "qzassert.h"
#include "qzinstdir.h"

QZ_BEGIN_DECLS

/* The path of the file name of that type (cached): an absolute name is
 * returned as it is, without looking for the installation; otherwise the
 * name under reg_instdir (type), NULL when that is NULL. */
const char *reg_mkpath(RegPathType type, const char *name);

QZ_END_DECLS

#endif
