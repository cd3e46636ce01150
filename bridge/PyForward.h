// Lets headers name interpreter objects without pulling in Python.h.
#pragma once

struct _object;
typedef struct _object PyObject;
