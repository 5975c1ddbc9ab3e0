# Konfiguracja klienta: domyślne teksty ostrzeżeń i teksty jeszcze nieznanych odczytów.
57422	Zasilanie sieciowe obecne.
57423	Zanik zasilania sieciowego. System zostanie zamknięty za: %t sek.
57424	Akumulator zasilacza UPS jest rozładowany. System jest zamykany.
57425	System jest zamykany.
57426	Utrata komunikacji.
57427	Utrata komunikacji podczas pracy z akumulatora.
57428	Zaplanowane wyłączenie zasilacza UPS.
57443	niedostępne
57444	 
