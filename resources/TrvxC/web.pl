# Panel trvx-web: teksty jego stron (teksty stanów, odczytów i zdarzeń to identyfikatory
# okien, podawane stronom obok tych).
57800	Przegląd
57801	Historia
57802	Zaniki zasilania
57803	Energia
57804	Zdarzenia
57806	Usługa historii jest nieosiągalna. Ponowna próba co kilka sekund.
57807	Nie zapisano jeszcze żadnego zasilacza UPS.
57808	Zamknięcie systemu za %s
57809	Od
57810	Do
57811	Pokaż
57812	CSV pokazanego zakresu
57813	1 godzina
57814	24 godziny
57815	7 dni
57816	30 dni
57817	1 rok
57818	Wszystkie zdarzenia
57819	Początek
57820	Koniec
57821	Czas trwania
57822	Najniższe napięcie wejściowe [V]
57823	Autonomia na początku [%]
57824	Autonomia na końcu [%]
57825	Największe obciążenie [%]
57826	Energia [Wh]
57827	Wynik
57828	Powrót zasilania
57829	System zamknięty
57830	UPS wyłączony
57831	Utrata komunikacji
57832	Nadal trwa
57833	Energia jest szacowana z mocy wyjściowej podawanej przez UPS, tylko w zapisanym czasie.
57834	Dziennie
57835	Miesięcznie
57836	Data
57837	Zasilacz UPS
57838	Zdarzenie
57839	Nic w tym zakresie.
57840	Napięcie wejściowe i wyjściowe
57841	praca z akumulatora
57842	zdarzenie
57843	Przeciągnij po wykresie, aby powiększyć, z klawiszem Shift, aby przesunąć; dwuklik pomniejsza.
57847	Nie udało się wczytać strony:
57849	Wszystkie zasilacze UPS
57850	Okres
57851	Szukaj
57852	UPS wyłączy się za %s
57853	Pokazano: %s
57854	każdy cykl
57855	średnie minutowe z najniższą i najwyższą wartością
57856	średnie godzinowe z najniższą i najwyższą wartością
57858	Czas
57860	Zapisano
# Droga okien do panelu: "Historia" w menu okna głównego i w menu zasobnika.
32793	&Historia
57861	Usługa historii zasilania (trvx-web) nie działa na tym komputerze.\nAdministrator włącza ją poleceniem:\n    systemctl enable --now tarvex-web-3.0.service\nHistoria będzie wtedy pod adresem %s
57862	Nie udało się uruchomić przeglądarki dla historii zasilania.\nJest pod adresem: %s
