// Lets a folder library exist before it has sources of its own.
