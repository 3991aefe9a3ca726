// Placeholder for a library part that has no sources yet.
