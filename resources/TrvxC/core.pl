# Teksty wspólne klienta.
57344	Tarvex Client 3.0
