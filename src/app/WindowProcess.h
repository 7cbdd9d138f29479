#pragma once

/// Settings of the window's process, made once after the application object exists and
/// before the window is created: by the program's start and by the tools that run the
/// window the same way.
namespace WindowProcess {

/// The raster engine draws on the window's thread alone: it would otherwise split the
/// fills of each control's repaint over a pool of threads, whose wake-ups cost a running
/// download more than the split saves on controls this small. Where the C library hands
/// large blocks straight to and from the system (glibc), the socket's read buffer of a fast
/// download (blocks up to 1 MiB, freed as soon as they are read) stays in the heap instead
/// of landing on fresh, zeroed pages for every block.
void Prepare();

} // namespace WindowProcess
